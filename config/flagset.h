// The option parser: a named set of typed options, each with a value, a default text and a
// description, plus the record of which options have been set. It reads the command-line syntax
//
//   -name  --name  -name=value  --name=value  -name value (not for bool options)
//
// and sets single options by name for the other sources. It never prints and never ends the
// process: every problem comes back as an Error with the message the user sees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/textfmt/duration.h"

namespace om::config {

// One option's value: its text form, and how a text sets it.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  // Refused texts give the kind's own error ("parse error", "value out of range", ...).
  virtual Error Set(const std::string& text) = 0;
  // Bool options may be given by their name alone on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// A list of texts. Its text form joins the items with ","; setting it splits the text at every ","
// and drops empty pieces (blanks are kept), replacing the old list. A text without any non-empty
// piece is refused with "empty list".
class StringSlice : public Value {
 public:
  // Bound to `target`, or to storage of its own when `target` is null.
  explicit StringSlice(std::vector<std::string>* target = nullptr);
  std::string String() const override;
  Error Set(const std::string& text) override;
  const std::vector<std::string>& Get() const { return *items_; }
  void Assign(std::vector<std::string> items) { *items_ = std::move(items); }

 private:
  std::vector<std::string> own_;
  std::vector<std::string>* items_;
};

// A version text; its text form is the text itself.
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
  Version(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }
  bool operator==(const Version&) const = default;

 private:
  std::string text_;
};

// An option that selects a preset of other options. `options` maps each allowed value to entries
// "name=value" or a bare "name" (meaning "true").
class Bundle : public Value {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> options);
  std::string String() const override { return selected_; }
  // A value that is not a key of the presets is refused with "invalid bundle value <value>".
  Error Set(const std::string& text) override;
  const std::string& Selected() const { return selected_; }
  // The expansion of the selection: option name → value; empty while nothing is selected.
  std::map<std::string, std::string> Get() const;

 private:
  std::map<std::string, std::vector<std::string>> options_;
  std::string selected_;
};

// One registered option.
struct Flag {
  std::string Name;
  std::string Usage;     // description shown in the usage text
  std::string DefValue;  // text form of the value at registration
  Value* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registration. Each registers one option whose default is the value's current text form. A
  // name registered twice, or one that is empty, begins with "-" or holds "=", is a programming
  // error (std::logic_error). The *Var forms bind the option to the caller's variable, which must
  // outlive the set; the others keep the value inside the set and return where to read it.
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, std::string def,
                 const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int* p, const std::string& name, int def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void DurationVar(fmt::Duration* p, const std::string& name, fmt::Duration def,
                   const std::string& usage);
  void StringSliceVar(std::vector<std::string>* p, const std::string& name,
                      std::vector<std::string> def, const std::string& usage);
  void VersionVar(Version* p, const std::string& name, Version def, const std::string& usage);
  const std::string* String(const std::string& name, std::string def, const std::string& usage);
  const bool* Bool(const std::string& name, bool def, const std::string& usage);
  const int* Int(const std::string& name, int def, const std::string& usage);
  const int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);
  const uint64_t* Uint64(const std::string& name, uint64_t def, const std::string& usage);
  const fmt::Duration* Duration(const std::string& name, fmt::Duration def,
                                const std::string& usage);

  // Parses an argument list with the command-line syntax. Stops at "--" (consumed), at "-" alone
  // or at the first argument not beginning with "-"; what is left is in Args().
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }

  // Sets one option by name and marks it as set. Unknown names give "no such flag -<name>".
  Error Set(const std::string& name, const std::string& value);

  // Null when no such option.
  const Flag* Lookup(const std::string& name) const;
  bool WasSet(const std::string& name) const { return actual_.count(name) != 0; }

  // Every option in name (byte) order, and only those marked as set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // The record of set options, the parsed state and the remaining arguments, for a trial run
  // that must leave no trace in it.
  struct Bookkeeping {
    std::set<std::string> actual;
    bool parsed = false;
    std::vector<std::string> args;
  };
  Bookkeeping SaveBookkeeping() const { return {actual_, parsed_, args_}; }
  void RestoreBookkeeping(Bookkeeping b);

 private:
  // Reads the option at args_[next] (and its value), moving `next` past what it consumed: true
  // when an option was consumed, false at the end of options.
  bool parseOne(std::size_t& next, Error& err);
  template <class V, class T>
  const T* addOwned(const std::string& name, T def, const std::string& usage);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::vector<std::unique_ptr<Value>> values_;
  std::set<std::string> actual_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace om::config
