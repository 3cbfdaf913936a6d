/*
 * Fills the registered options from layered sources in two passes. A survey pass reads the
 * arguments, environment and files only to learn which bundle options are chosen and what they
 * imply, then puts the flag bookkeeping back. The final pass applies the sources from highest to
 * lowest; after the arguments, an option that is already set is skipped, so the order of calls is
 * the precedence. `sources` records who gave each value, and `files_` lets both passes share one
 * read of each file. Init must run before options are registered or looked up.
 */
#include "config/config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/chan/defer.h"
#include "core/errors/os_error.h"
#include "core/files/whole_file.h"
#include "core/jsonread/depth.h"
#include "core/textfmt/float_text.h"
#include "core/textfmt/format.h"

namespace om::config {
namespace {

// Function-local, so the list exists on first use whatever order static objects are built in.
std::vector<std::string>& StoredArgs() {
  static std::vector<std::string> args;
  return args;
}

// Keeps empty pieces and trims nothing: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty piece, so callers test for an empty text first.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// The text an option is given for one value of a configuration file. Numbers holding an integral
// value are given as exact decimal integers (so 64-bit IDs survive); other numbers in the shortest
// form that reads back to the same double. Lists and objects are given as compact JSON.
std::string JsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      // A null counts as a value: the option is offered this text and does not simply keep its
      // default.
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // Converting a double outside the integer type's range is undefined, hence the checks before
      // each cast. 1e3 gives "1000"; 1e19 is above 2^63 but below 2^64, so it goes through uint64;
      // 1e20 fits neither and falls to the float form.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // [-2^63, 2^63) fits int64, [0, 2^64) fits uint64; both bounds are exact doubles.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return std::to_string(static_cast<int64_t>(d));
        }
        if (d >= 0 && d < 18446744073709551616.0) {
          return std::to_string(static_cast<uint64_t>(d));
        }
      }
      return fmt::FormatFloatShortest(d);
    }
    default:
      // With the default handler, dump throws on invalid UTF-8; `replace` writes a replacement
      // character instead.
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Reads a configuration file's top-level object without building it: the value of a key that
// names an option becomes its text, any other value is passed over as it is read, so a file costs
// its bytes and the reader's buffer for one token. A list or object given to an option (no option
// of the agent takes one) is left for the document reader (`compound`).
class OptionValuesReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit OptionValuesReader(std::function<bool(const std::string&)> is_option)
      : is_option_(std::move(is_option)) {}

  // A key that occurs twice keeps its last value, as each assignment overwrites the one before.
  std::map<std::string, std::string> values;
  // Set by the first event at depth 0, so it is null only until a value has begun.
  const char* top = nullptr;  // the type of the document's value, as json::type_name says it
  bool compound = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  // Stores the text directly, without the detour through a json value that `scalar` takes.
  bool string(string_t& v) override {
    if (depth_ == 0) top = "string";
    if (depth_ == 1 && wanted_) values[key_] = v;
    return true;
  }
  bool binary(binary_t&) override { return true; }  // not in JSON text
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the outermost object can name options. In {"a":{"b":1}} the key b is met at
    // depth 2 and leaves `wanted_` as a set it.
    if (depth_ == 1) {
      wanted_ = is_option_(k);
      if (wanted_) key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw e;  // as the document reader throws it
  }

 private:
  bool scalar(nlohmann::json v) {
    if (depth_ == 0) top = v.type_name();
    if (depth_ == 1 && wanted_) values[key_] = JsonValueText(v);
    return true;
  }
  bool open(const char* type) {
    if (depth_ == 0) top = type;
    // The reading goes on after this, but readJsonBuffer then drops `values` and takes everything
    // from the second reading.
    if (depth_ == 1 && wanted_) compound = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::function<bool(const std::string&)> is_option_;
  // Number of lists and objects now open: 0 at the document's own value, 1 among its direct
  // members.
  std::size_t depth_ = 0;
  // Stays false in a top-level array, which has no keys at depth 1, so its elements are never
  // stored.
  bool wanted_ = false;
  std::string key_;
};

// Gives, for example, "open /etc/x.json: no such file or directory".
std::string OpenErrorText(const std::string& path, int e) {
  return fmt::Sprintf("open %s: %s", path, LowerInitial(OsErrorText(e)));
}

}  // namespace

Console DefaultConsole() {
  return Console{
      [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      },
      [](int status) {
        // _Exit runs no exit handlers or static destructors and need not flush stdio, so buffered
        // output has to be flushed by hand.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
      },
  };
}

const Error& ErrExited() {
  static const Error err = Error::Sentinel("process exit requested");
  return err;
}

// Replaces any earlier list. Counting from 1 drops the program name and leaves the list empty when
// argc is 0.
void SetProcessArgs(int argc, const char* const* argv) {
  auto& args = StoredArgs();
  args.clear();
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
}

std::vector<std::string> ProcessArgs() { return StoredArgs(); }

void Config::Init() {
  // Later calls keep the existing set, and with it the options the program has registered since
  // the first one.
  if (!FlagSet) {
    FlagSet = std::make_unique<config::FlagSet>(Name);
    // The member is both target and default, so a program sets ConfigFile before the first Init to
    // change the default. ParameterStorePrefix works the same way.
    FlagSet->StringVar(&ConfigFile, "config-file", ConfigFile,
                       "Read configuration from this array of files");
    FlagSet->BoolVar(
        &ConfigFileStrict, "config-file-strict", true,
        "Return an error if any of config-file files don't exist or can't be read from");
    FlagSet->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                       "Parameter store prefixes comma separated");
    FlagSet->BoolVar(&version_, "version", false, "Show version and exit");
    FlagSet->BoolVar(&build_version_, "build-version", false, "Show build version and exit");
    FlagSet->BoolVar(&help_, "help", false, "Show this usage message");
    FlagSet->BoolVar(&help_, "h", false, "Show this usage message");
    FlagSet->BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
    hidden.push_back("h");
    hidden.push_back("build-version");
    // Only the first call does this: names given to MarkSensitive before it are lost, whereas
    // names given to Hide or MaskValue are kept.
    sensitive.clear();
  }
  bundles.clear();
  sources.clear();
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden.insert(hidden.end(), names.begin(), names.end());
}

void Config::MarkSensitive(const std::vector<std::string>& names) {
  sensitive.insert(names.begin(), names.end());
}

void Config::MaskValue(const std::string& name, std::function<std::string(std::string_view)> mask) {
  masks[name] = std::move(mask);
}

// An empty mask function counts as no mask, since calling it would throw.
std::string Config::ShownValue(const std::string& name, const std::string& value) const {
  auto it = masks.find(name);
  return it == masks.end() || !it->second ? value : it->second(value);
}

bool Config::isHidden(const std::string& name) const {
  for (const std::string& h : hidden) {
    if (h == name) return true;
  }
  return false;
}

// Without a Write function the text is dropped; calling an empty std::function would throw.
void Config::Write(std::string_view text) const {
  if (console_.Write) console_.Write(text);
}

// Reaching the return means the process is still running; the error makes `parse` stop there and
// tells its caller so.
Error Config::Exit(int status) const {
  if (console_.Exit) console_.Exit(status);
  return ErrExited();
}

// An override that holds an empty list still hides the real environment.
std::vector<std::string> Config::environEntries() const {
  return environ_override_ ? *environ_override_ : ProcessEnviron();
}

Error Config::Parse() { return parse(ProcessArgs(), kSourceCmdline); }

Error Config::Parse(const std::vector<std::string>& args) { return parse(args, kSourceArgs); }

Error Config::parse(const std::vector<std::string>& args, const std::string& source) {
  Init();
  // Each configuration file is read once per Parse; its values are not kept afterwards.
  files_.clear();
  Defer forget_files([this] { files_.clear(); });
  // Environment entries are split at '=', so a name with this prefix could not be told from its
  // value.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error::New("invalid character in environment prefix: '='");
  }
  // Must come before the final pass, which needs the implied values in `bundles` when it reaches
  // each source.
  if (Error err = collectBundleHits(source, args)) return err;
  // Implied values go in before the arguments are parsed, so that an option given explicitly
  // replaces what a bundle implies. The survey fills only the entry for `source`, so at least one
  // of these two calls has nothing to do.
  if (Error err = setMultiple(kSourceCmdline, bundles[kSourceCmdline])) return err;
  if (Error err = setMultiple(kSourceArgs, bundles[kSourceArgs])) return err;

  // Values implied by bundles already have their source recorded, so only options whose text the
  // arguments changed need recording.
  auto before = flattenFlagset();
  if (Error err = FlagSet->Parse(args)) return err;
  for (const std::string& name : changedOpts(before)) sources[name] = source;

  // Answered once the arguments are in, before this pass applies the environment, the files or the
  // parameter store.
  if (version_) {
    Write(fmt::Sprintf("%s version %v\n", Name, Version));
    return Exit(0);
  }
  if (build_version_) {
    Write(BuildVersion + "\n");
    return Exit(0);
  }

  (void)setMultiple(kSourceEnviron, Normalize(environEntries()));
  // Comes after the explicit variables, which therefore win over implied ones. A refused variable
  // is ignored above, but a refused implied value ends Parse.
  if (Error err = setMultiple(kSourceEnviron, bundles[kSourceEnviron])) return err;

  // Files set their explicit values here, and the values their bundles imply follow, filling only
  // what is still unset.
  if (Error err = readConfigFiles()) return err;
  if (!ConfigFile.empty()) {
    if (Error err = setMultiple(kSourceCfgfile, bundles[kSourceCfgfile])) return err;
  }

  // The client is made from the prefix this pass ends with, not the survey pass's: a higher
  // source may have emptied it (--parameter-store-prefix= over OM_PARAMETER_STORE_PREFIX), and
  // making a client needs an AWS region that such a set-up need not have.
  if (!ParameterStorePrefix.empty() && !ssmClient) {
    if (Error err = createParameterStoreClient()) return err;
  }
  auto [stored, err] = ReadParameterStore(ssmClient.get(), ParameterStorePrefix);
  if (err) return err;
  (void)setMultiple(kSourceAwsps, stored);

  // Left until every source has been applied, so that the listing can show the values in force.
  // help-json wins when both are given.
  if (help_json_) {
    UsageJSON(false, false);
    return Exit(0);
  }
  if (help_) {
    Usage(false);
    return Exit(0);
  }
  return {};
}

// A missing factory and a factory that returns no client give the same error; the factory's own
// error is passed on unchanged.
Error Config::createParameterStoreClient() {
  if (!factory_) return Error::New("failed to create ssm client");
  auto [client, err] = factory_();
  if (err) return err;
  if (!client) return Error::New("failed to create ssm client");
  ssmClient = std::move(client);
  return {};
}

Error Config::readConfigFiles() {
  if (ConfigFile.empty()) return {};
  // Files are applied in the order listed, and readFile skips options already set, so the first
  // file naming an option wins. The first error stops the rest.
  for (const std::string& path : SplitComma(ConfigFile)) {
    if (Error err = readFile(path)) return err;
  }
  return {};
}

// The survey pass: runs each source in turn as if it were the only one and stores in `bundles`
// what its bundle options imply.
Error Config::collectBundleHits(const std::string& source, const std::vector<std::string>& args) {
  const config::FlagSet::Bookkeeping saved = FlagSet->SaveBookkeeping();
  const std::string saved_config_file = ConfigFile;
  // Runs on error returns too. ConfigFile is put back so that the final pass works out the file
  // list itself, and the sources recorded by the survey are forgotten.
  Defer restore([&] {
    FlagSet->RestoreBookkeeping(saved);
    ConfigFile = saved_config_file;
    sources.clear();
  });
  // Bundles already credited to a higher source. A bundle chosen both in the arguments and in the
  // environment counts for the arguments only.
  std::set<std::string> collected;

  if (Error err = FlagSet->Parse(args)) return err;
  collectHitsOfPhase(source, collected, saved);

  (void)setMultiple(kSourceEnviron, Normalize(environEntries()));
  collectHitsOfPhase(kSourceEnviron, collected, saved);

  if (!ConfigFile.empty()) {
    if (Error err = readConfigFiles()) return err;
    collectHitsOfPhase(kSourceCfgfile, collected, saved);
  }
  return {};
}

void Config::collectHitsOfPhase(const std::string& source, std::set<std::string>& collected,
                                const config::FlagSet::Bookkeeping& saved) {
  std::map<std::string, std::string> hits;
  // If two bundles of one source imply the same option, the one visited later wins, as mapAdd
  // overwrites.
  FlagSet->Visit([&](const Flag& f) {
    auto* b = dynamic_cast<const Bundle*>(f.value);
    if (b == nullptr || collected.count(f.Name)) return;
    collected.insert(f.Name);
    mapAdd(hits, b->Get());
  });
  // Clears the marks of this phase; otherwise the next source would skip options that this one had
  // set.
  FlagSet->RestoreBookkeeping(saved);
  bundles[source] = std::move(hits);
}

// Applies values to options not set before the call. A refused value does not stop the others; the
// last error, in name order, is returned, so callers may ignore it and still have the good values
// applied.
Error Config::setMultiple(const std::string& source,
                          const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  const std::set<std::string> already = FlagSet->SaveBookkeeping().actual;
  Error last;
  for (const auto& [name, value] : values) {
    if (already.count(name)) continue;
    if (Error err = FlagSet->Set(name, value)) {
      last = err;
      continue;
    }
    sources[name] = source;
  }
  return last;
}

void Config::SetMultipleWithSource(const std::string& source,
                                   const std::map<std::string, std::string>& values) {
  // Split in two so that ordinary values are applied before those implied by bundles, and an
  // explicit value of this source beats an implied one.
  std::map<std::string, std::string> ordinary;
  std::map<std::string, std::string> selections;
  for (const auto& [name, value] : values) {
    const Flag* f = FlagSet->Lookup(name);
    if (f == nullptr) continue;
    if (dynamic_cast<const Bundle*>(f->value) != nullptr) {
      selections[name] = value;
    } else {
      ordinary[name] = value;
    }
  }
  (void)setMultiple(source, ordinary);

  std::map<std::string, std::string> hits;
  for (const auto& [name, value] : selections) {
    const auto* b = dynamic_cast<const Bundle*>(FlagSet->Lookup(name)->value);
    // A bundle that has a selection or was set by an earlier source stays as it is, and adds
    // nothing to `hits`.
    if (!b->Selected().empty() || flagWasSet(name)) continue;
    // A true result is an error: the refused selection gets no source and implies nothing.
    if (FlagSet->Set(name, value)) continue;
    sources[name] = source;
    mapAdd(hits, b->Get());
  }
  (void)setMultiple(source, hits);
}

bool Config::flagWasSet(const std::string& name) const { return FlagSet->WasSet(name); }

std::map<std::string, std::string> Config::flattenFlagset() const {
  std::map<std::string, std::string> out;
  FlagSet->Visit([&](const Flag& f) { out[f.Name] = f.value->String(); });
  return out;
}

std::vector<std::string> Config::changedOpts(
    const std::map<std::string, std::string>& before) const {
  std::vector<std::string> out;
  FlagSet->Visit([&](const Flag& f) {
    auto it = before.find(f.Name);
    const std::string old = it == before.end() ? std::string() : it->second;
    if (f.value->String() != old) out.push_back(f.Name);
  });
  return out;
}

void Config::mapAdd(std::map<std::string, std::string>& dst,
                    const std::map<std::string, std::string>& src) {
  for (const auto& [k, v] : src) dst[k] = v;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  // Before Init there are no options, so the result is empty.
  if (!FlagSet) return out;
  FlagSet->VisitAll([&](const Flag& f) {
    auto it = sources.find(f.Name);
    out[f.Name] = CurrentOption{f.value->String(), it == sources.end() ? "" : it->second,
                                sensitive.count(f.Name) != 0};
  });
  return out;
}

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  // The underscore is part of the match, so prefix OM does not take in OMX_DIR=1.
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : entries) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // Splits at the first '=' after the prefix: with prefix OM, "OM_LOG_DIR=/a=b" gives log-dir
    // the value "/a=b".
    std::size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

Error Config::readFile(const std::string& path) {
  auto it = files_.find(path);
  // The survey pass loads the file and the final pass finds it here. Failures are kept as well, so
  // both passes see the same outcome.
  if (it == files_.end()) it = files_.emplace(path, loadFile(path)).first;
  const FileValues& file = it->second;
  if (file.skipped) {
    // A file that cannot be opened is an error only when config-file was set by some source and
    // strict is on; a missing default file is passed over.
    if (file.open_errno != 0 && flagWasSet("config-file") && ConfigFileStrict) {
      return Error::New(OpenErrorText(path, file.open_errno));
    }
    return {};  // not there, or unreadable after opening (a directory, say): skipped
  }
  if (file.err) return file.err;
  for (const auto& [key, text] : file.values) {
    // Leaves alone what a higher source or an earlier file has set.
    if (flagWasSet(key)) continue;
    if (Error err = FlagSet->Set(key, text)) {
      if (err.message().find("no such flag") != std::string::npos) continue;
      return err;
    }
    sources[key] = kSourceCfgfile;
  }
  return {};
}

// Never fails itself: the outcome is stored in the result, and readFile decides what it means for
// the current pass.
Config::FileValues Config::loadFile(const std::string& path) const {
  FileValues out;
  files::BoundedRead read = files::ReadFileAtMost(path, kMaxConfigFileBytes);
  if (read.too_large) {
    out.err = fmt::Errorf("configuration file %s is larger than the limit of %d bytes", path,
                          kMaxConfigFileBytes);
  } else if (!read.bytes) {
    out.skipped = true;
    out.open_errno = read.open_errno;
  } else {
    auto values = readJsonBuffer(*read.bytes);
    out.err = std::move(values.err);
    out.values = std::move(values.value);
  }
  return out;
}

// Reads the text once as a stream, and a second time as a document only if some option was given a
// list or object.
Result<std::map<std::string, std::string>> Config::readJsonBuffer(std::string_view bytes) const {
  auto is_option = [this](const std::string& name) { return FlagSet->Lookup(name) != nullptr; };
  OptionValuesReader reader(is_option);
  nlohmann::json doc;
  try {
    jsonread::CheckDepth(bytes);
    nlohmann::json::sax_parse(bytes, &reader);
    if (reader.compound) {
      // Read again as a document, keeping only the values of keys that name an option.
      const nlohmann::json::parser_callback_t keep =
          [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // Returning false for a key at depth 1 discards that member, so only values of options
            // are kept in `doc`.
            if (depth != 1 || event != nlohmann::json::parse_event_t::key) return true;
            return is_option(parsed.get_ref<const std::string&>());
          };
      doc = nlohmann::json::parse(bytes, keep);
    }
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    if (!what.empty() && what[0] == '[') {
      if (std::size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return {{}, Error::New(what)};
  }
  // `top` cannot be null here, because a parse error throws before this point. A file holding [1]
  // is refused with "cannot unmarshal array".
  if (std::string_view(reader.top) != "object") {
    return {{}, fmt::Errorf("json: cannot unmarshal %s into an object of options", reader.top)};
  }
  if (!reader.compound) return {std::move(reader.values), {}};
  std::map<std::string, std::string> values;
  for (auto& [key, value] : doc.items()) {
    // Strings are moved out of `doc`, which is not used again; anything else is turned into text
    // as in the first reading.
    values[key] =
        value.is_string() ? std::move(value.get_ref<std::string&>()) : JsonValueText(value);
  }
  return {std::move(values), {}};
}

}  // namespace om::config
