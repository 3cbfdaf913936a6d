/*
 * Keeps named, typed options and sets them from an argument list or one by one. The typed
 * registration methods wrap a variable in a Value and pass it to Var, which takes ownership and
 * records the default text. Parse and Set find the option in formal_, hand the text to its Value
 * and, once that accepts it, add the name to actual_, which Visit reads. Options must be
 * registered before they are named, and a bound variable must stay alive as long as its Value is
 * used.
 */
#include "config/flagset.h"

#include <stdexcept>
#include <utility>

#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"
#include "core/textfmt/quote.h"

namespace om::config {
namespace {

// The typed option values. Each is bound to a variable, or to storage of its own.
template <class T>
class Bound : public Value {
 public:
  // A null p selects the value's own storage. The default is written at once, so the variable's
  // earlier content is lost at registration. Since p_ may point into the object itself, a Bound
  // must not be copied or moved.
  Bound(T* p, T def) : p_(p ? p : &own_) { *p_ = std::move(def); }
  const T* Target() const { return p_; }

 protected:
  T own_{};
  T* p_;
};

class StringValue : public Bound<std::string> {
 public:
  using Bound::Bound;
  std::string String() const override { return *p_; }
  Error Set(const std::string& text) override {
    *p_ = text;
    return {};
  }
};

class BoolValue : public Bound<bool> {
 public:
  using Bound::Bound;
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(const std::string& text) override {
    // The variable is written only after the text has parsed, so refused text leaves the earlier
    // value in place; the number and duration types below do the same.
    auto [v, err] = fmt::ParseBool(text);
    if (err) return fmt::ErrParse();
    *p_ = v;
    return {};
  }
  // Tells parseOne that the option may stand alone and must not take the next argument as its
  // value.
  bool IsBoolFlag() const override { return true; }
};

template <class T>
class SignedValue : public Bound<T> {
 public:
  using Bound<T>::Bound;
  std::string String() const override { return std::to_string(*this->p_); }
  Error Set(const std::string& text) override {
    // The width follows T, for example 32 for a four-byte int, so the range asked for matches the
    // cast below.
    auto [v, err] = fmt::ParseInt(text, static_cast<int>(sizeof(T) * 8));
    if (err) return err;
    *this->p_ = static_cast<T>(v);
    return {};
  }
};

class Uint64Value : public Bound<uint64_t> {
 public:
  using Bound::Bound;
  std::string String() const override { return std::to_string(*p_); }
  Error Set(const std::string& text) override {
    auto [v, err] = fmt::ParseUint(text, 64);
    if (err) return err;
    *p_ = v;
    return {};
  }
};

class DurationValue : public Bound<fmt::Duration> {
 public:
  using Bound::Bound;
  std::string String() const override { return fmt::FormatDuration(*p_); }
  Error Set(const std::string& text) override {
    auto [v, err] = fmt::ParseDuration(text);
    if (err) return fmt::ErrParse();
    *p_ = v;
    return {};
  }
};

class VersionValue : public Bound<Version> {
 public:
  using Bound::Bound;
  std::string String() const override { return p_->String(); }
  Error Set(const std::string& text) override {
    *p_ = Version(text);
    return {};
  }
};

}  // namespace

StringSlice::StringSlice(std::vector<std::string>* target) : items_(target ? target : &own_) {}

// Joins without quoting: the items a and b give "a,b", which Set splits back into the same two.
std::string StringSlice::String() const {
  std::string out;
  for (std::size_t i = 0; i < items_->size(); ++i) {
    if (i) out += ',';
    out += (*items_)[i];
  }
  return out;
}

// Replaces the whole list, defaults included, instead of adding to it. Empty pieces are dropped:
// "a,,b," gives a and b. Text with no item, such as "" or ",", is an error, and the old list stays
// because the new one is built apart.
Error StringSlice::Set(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // After the last comma the count is npos, which takes the rest of the text.
    std::string piece = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (!piece.empty()) items.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (items.empty()) return Error::New("empty list");
  *items_ = std::move(items);
  return {};
}

Bundle::Bundle(std::map<std::string, std::vector<std::string>> options)
    : options_(std::move(options)) {}

// Unknown text leaves the earlier selection in place. Nothing is expanded here; the caller gets
// the options from Get.
Error Bundle::Set(const std::string& text) {
  if (options_.count(text) == 0) return Error::New("invalid bundle value " + text);
  selected_ = text;
  return {};
}

// Turns the selected bundle into option texts: "log-level=6" gives log-level and "6", and
// "verbose" gives "true". The split is at the first "=", a later entry for the same name replaces
// an earlier one, and no selection gives an empty map.
std::map<std::string, std::string> Bundle::Get() const {
  std::map<std::string, std::string> out;
  if (selected_.empty()) return out;
  auto it = options_.find(selected_);
  if (it == options_.end()) return out;
  for (const std::string& entry : it->second) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  if (!value) throw std::logic_error("flag " + name + " registered without a value");
  // A name with a leading dash or an "=" could not be reached from the command line, because
  // parseOne refuses the one and splits at the other.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + fmt::Quote(name) + " has a bad name");
  }
  if (formal_.count(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  // The value's text at this moment is kept as the default, so the default must be in place before
  // Var is called. The Flag holds a plain pointer, which stays valid when ownership moves to
  // values_, since the object itself does not move.
  Flag f{name, usage, value->String(), value.get()};
  values_.push_back(std::move(value));
  formal_.emplace(name, std::move(f));
}

template <class V, class T>
const T* FlagSet::addOwned(const std::string& name, T def, const std::string& usage) {
  auto v = std::make_unique<V>(nullptr, std::move(def));
  // Read before v is moved away. The pointer leads into the Value's own storage and is good only
  // while the flag set keeps that Value.
  const T* target = v->Target();
  Var(std::move(v), name, usage);
  return target;
}

void FlagSet::StringVar(std::string* p, const std::string& name, std::string def,
                        const std::string& usage) {
  Var(std::make_unique<StringValue>(p, std::move(def)), name, usage);
}
void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  Var(std::make_unique<BoolValue>(p, def), name, usage);
}
void FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  Var(std::make_unique<SignedValue<int>>(p, def), name, usage);
}
void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  Var(std::make_unique<SignedValue<int64_t>>(p, def), name, usage);
}
void FlagSet::Uint64Var(uint64_t* p, const std::string& name, uint64_t def,
                        const std::string& usage) {
  Var(std::make_unique<Uint64Value>(p, def), name, usage);
}
void FlagSet::DurationVar(fmt::Duration* p, const std::string& name, fmt::Duration def,
                          const std::string& usage) {
  Var(std::make_unique<DurationValue>(p, def), name, usage);
}
void FlagSet::StringSliceVar(std::vector<std::string>* p, const std::string& name,
                             std::vector<std::string> def, const std::string& usage) {
  auto v = std::make_unique<StringSlice>(p);
  // The default goes in before Var, which records the list's text as the option's default.
  v->Assign(std::move(def));
  Var(std::move(v), name, usage);
}
void FlagSet::VersionVar(Version* p, const std::string& name, Version def,
                         const std::string& usage) {
  Var(std::make_unique<VersionValue>(p, std::move(def)), name, usage);
}
const std::string* FlagSet::String(const std::string& name, std::string def,
                                   const std::string& usage) {
  return addOwned<StringValue>(name, std::move(def), usage);
}
const bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  return addOwned<BoolValue>(name, def, usage);
}
const int* FlagSet::Int(const std::string& name, int def, const std::string& usage) {
  return addOwned<SignedValue<int>>(name, def, usage);
}
const int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  return addOwned<SignedValue<int64_t>>(name, def, usage);
}
const uint64_t* FlagSet::Uint64(const std::string& name, uint64_t def, const std::string& usage) {
  return addOwned<Uint64Value>(name, def, usage);
}
const fmt::Duration* FlagSet::Duration(const std::string& name, fmt::Duration def,
                                       const std::string& usage) {
  return addOwned<DurationValue>(name, def, usage);
}

// Reads options up to the first argument that is not one and leaves the rest in args_:
// "--log-level", "3", "positional" leaves "positional". After an error, the options set before it
// keep their new values, and parsed_ is true all the same.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  // The arguments are read with a cursor and the consumed ones dropped once at the end: dropping
  // each from the front as it is read would make parsing quadratic in the number of arguments.
  std::size_t next = 0;
  Error err;
  // parseOne returns false both at a normal end and on an error; err tells the two apart.
  while (parseOne(next, err)) {
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next));
  return err;
}

// Handles one option and moves next past what it used. A lone "-" counts as an ordinary argument
// and ends the options. An argument with bad syntax is left unconsumed, while one that fails later
// has already been passed.
bool FlagSet::parseOne(std::size_t& next, Error& err) {
  if (next == args_.size()) return false;
  const std::string& s = args_[next];
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++next;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fmt::Errorf("bad flag syntax: %s", s);
    return false;
  }
  ++next;

  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "--a=b=c" gives a the value "b=c". "--a=" counts as having a
  // value, the empty text, and so does not take the next argument.
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    err = fmt::Errorf("flag provided but not defined: -%s", name);
    return false;
  }
  Value* v = it->second.value;
  // A boolean takes a value only when it is attached with "=". In "--verbose false" the option
  // becomes true, and "false" ends the options as an ordinary argument.
  if (v->IsBoolFlag()) {
    if (has_value) {
      if (Error e = v->Set(value)) {
        err = fmt::Errorf("invalid boolean value %q for -%s: %v", value, name, e);
        return false;
      }
    } else if (Error e = v->Set("true")) {
      err = fmt::Errorf("invalid boolean flag %s: %v", name, e);
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "--log-level -1" passes "-1" as the
    // value.
    if (!has_value && next < args_.size()) {
      value = args_[next++];
      has_value = true;
    }
    if (!has_value) {
      err = fmt::Errorf("flag needs an argument: -%s", name);
      return false;
    }
    if (Error e = v->Set(value)) {
      err = fmt::Errorf("invalid value %q for flag -%s: %v", value, name, e);
      return false;
    }
  }
  // Reached only after the value was accepted, so actual_ never gains a refused option here.
  actual_.insert(name);
  return true;
}

// Sets one option by name without touching args_ or parsed_. As in parseOne, the name enters
// actual_ only once the value has accepted the text.
Error FlagSet::Set(const std::string& name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return fmt::Errorf("no such flag -%v", name);
  if (Error err = it->second.value->Set(value)) return err;
  actual_.insert(name);
  return {};
}

// Returns null for a name that is not registered.
const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const std::string& name : actual_) {
    auto it = formal_.find(name);
    // Restored bookkeeping may carry names that are not registered in this set; they are skipped.
    if (it != formal_.end()) fn(it->second);
  }
}

// Puts back which options count as set, the parsed mark and the remaining arguments. The option
// values are not touched, so a caller that wants them back has to restore them itself.
void FlagSet::RestoreBookkeeping(Bookkeeping b) {
  actual_ = std::move(b.actual);
  parsed_ = b.parsed;
  args_ = std::move(b.args);
}

}  // namespace om::config
