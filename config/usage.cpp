/*
 * Renders the option set as JSON or as a text listing for the user. Both walk the options in name
 * order and leave out hidden ones unless asked for them. The JSON path builds a compact document
 * in marshal, which UsageJSON writes as it is or parses again to indent it.
 */
#include "config/usage.h"

#include <stdexcept>

#include "config/config.h"
#include "core/textfmt/format.h"

namespace om::config {

std::string EncodeJSON(const nlohmann::ordered_json& doc, int indent) {
  const std::string raw = doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // The line and paragraph separators are legal in JSON text but not in every reader's strings.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // dump leaves non-ASCII text unescaped, so U+2028 and U+2029 appear as the raw bytes E2 80 A8
    // and E2 80 A9.
    if (raw[i] == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
      continue;
    }
    out += raw[i];
  }
  return out;
}

nlohmann::ordered_json flagSpec::ToJSON() const {
  nlohmann::ordered_json o;
  o["name"] = flag->Name;
  o["description"] = flag->Usage;
  o["default"] = flag->DefValue;
  return o;
}

Result<std::string> flagSpec::MarshalJSON() const { return {EncodeJSON(ToJSON(), -1), {}}; }

Result<std::string> Config::marshal(bool show_hidden) {
  Init();
  try {
    nlohmann::ordered_json doc;
    doc["name"] = Name;
    doc["version"] = Version.String();
    if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
    doc["buildVersion"] = BuildVersion;
    auto options = nlohmann::ordered_json::array();
    FlagSet->VisitAll([&](const Flag& f) {
      const bool hide = isHidden(f.Name);
      if (hide && !show_hidden) return;
      options.push_back(flagSpec{&f, hide}.ToJSON());
    });
    doc["options"] = std::move(options);
    return {EncodeJSON(doc, -1) + "\n", {}};
  } catch (const nlohmann::json::exception& e) {
    return {"", Error::New(e.what())};
  }
}

void Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  auto [bytes, err] = marshal(show_hidden);
  if (err) throw std::logic_error("option description: " + err.message());
  if (!indent) {
    Write(bytes);
    return;
  }
  // Parsing turns the escaped separators back into raw characters, so the text must go through
  // EncodeJSON again.
  Write(EncodeJSON(nlohmann::ordered_json::parse(bytes), 2) + "\n");
}

void Config::Usage(bool show_hidden) {
  Init();
  std::string out = fmt::Sprintf("%s is %s\n\n", Name, Synopsis);
  std::vector<const Flag*> listed;
  FlagSet->VisitAll([&](const Flag& f) {
    if (!show_hidden && isHidden(f.Name)) return;
    listed.push_back(&f);
  });
  for (const Flag* f : listed) {
    std::string head = fmt::Sprintf("  -%s=%q", f->Name, f->DefValue);
    // A short head is padded to 30 characters so descriptions line up: -b="false" with its indent
    // takes 12 and gets 18 blanks. A longer head puts its description on the next line at the same
    // column.
    if (head.size() <= 30) {
      head = fmt::Sprintf("%-30s", head);
    } else {
      head += fmt::Sprintf("\n%30s", "");
    }
    out += head + " " + f->Usage + "\n";
  }
  // The 31 matches the rows below: 3 characters before the name, 27 for it and one blank.
  out += fmt::Sprintf("\n%-31sCurrent value\n%s\n", "  Flag", std::string(44, '-'));
  for (const Flag* f : listed) {
    const std::string value =
        sensitive.count(f->Name) ? "<sensitive>" : ShownValue(f->Name, f->value->String());
    out += fmt::Sprintf("  -%-27s %q\n", f->Name, value);
  }
  Write(out);
}

}  // namespace om::config
