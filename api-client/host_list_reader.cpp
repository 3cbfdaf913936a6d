#include "api-client/host_list_reader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "api-client/client.h"
#include "core/jsonread/depth.h"

namespace om::api {

namespace {

using json = nlohmann::json;

// The known keys of a host object; kUnknown for every other key.
enum class Field : uint8_t {
  kUnknown,
  kID,
  kUUID,
  kCreated,
  kUpdated,
  kDeleted,
  kLastSeen,
  kParent,
  kCluster,
  kName,
  kDisplayName,
  kBindings,
  kType,
  kDescription,
  kStatus,
  kTags,
  kOs,
  kArch,
  kOptions,
  kCredentials,
  kDiscovered,
  kHidden,
  kIsNameUnique,
};

Field FieldOf(const std::string& key) {
  // By length first: most keys are told apart by one or two comparisons.
  switch (key.size()) {
    case 2:
      if (key == "id") return Field::kID;
      if (key == "os") return Field::kOs;
      break;
    case 4:
      if (key == "uuid") return Field::kUUID;
      if (key == "name") return Field::kName;
      if (key == "type") return Field::kType;
      if (key == "tags") return Field::kTags;
      if (key == "arch") return Field::kArch;
      break;
    case 6:
      if (key == "parent") return Field::kParent;
      if (key == "status") return Field::kStatus;
      if (key == "hidden") return Field::kHidden;
      break;
    case 7:
      if (key == "created") return Field::kCreated;
      if (key == "updated") return Field::kUpdated;
      if (key == "deleted") return Field::kDeleted;
      if (key == "cluster") return Field::kCluster;
      if (key == "options") return Field::kOptions;
      break;
    case 8:
      if (key == "lastSeen") return Field::kLastSeen;
      if (key == "bindings") return Field::kBindings;
      break;
    case 10:
      if (key == "discovered") return Field::kDiscovered;
      break;
    case 11:
      if (key == "displayName") return Field::kDisplayName;
      if (key == "description") return Field::kDescription;
      if (key == "credentials") return Field::kCredentials;
      break;
    case 12:
      if (key == "isNameUnique") return Field::kIsNameUnique;
      break;
    default:
      break;
  }
  return Field::kUnknown;
}

// Receives the JSON reader's events and builds the list. Every handler returns false on anything
// outside the ordinary shape, which stops the reader; the caller then falls back.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit Builder(HostList& out) : out_(out) {}
  bool done() const { return state_ == State::kDone; }

  bool null() {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kData:
        // As the document path reads it: a null list is no list.
        out_.Data.reset();
        state_ = State::kTop;
        return true;
      case State::kValue:
        // The service writes null for a field never filled. Read from a document, a null leaves
        // the field as it was, and each key comes once, so the field keeps its default (an
        // optional one stays absent).
        state_ = State::kHost;
        return true;
      case State::kBindings:
        host_->Bindings->emplace_back();  // a null item reads as an empty text
        return true;
      case State::kMap:
        (*map_)[map_key_].clear();  // a null value reads as an empty text
        return true;
      case State::kTags:
        return Tag(json(nullptr));
      case State::kTagObject:
        return TagMember(json(nullptr));
      default:
        return false;  // a null list item
    }
  }

  bool boolean(bool b) {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kValue:
        if (field_ == Field::kHidden) return Set(host_->Hidden, b);
        if (field_ == Field::kIsNameUnique) return Set(host_->IsNameUnique, b);
        return false;
      case State::kTags:
        return Tag(json(b));
      case State::kTagObject:
        return TagMember(json(b));
      default:
        return false;
    }
  }

  // Only negative numbers arrive here; of the host's fields only the status takes them.
  bool number_integer(number_integer_t i) {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kValue:
        if (field_ == Field::kStatus) return Set(host_->Status, static_cast<int64_t>(i));
        return false;
      case State::kTags:
        return Tag(json(i));
      case State::kTagObject:
        return TagMember(json(i));
      default:
        return false;
    }
  }

  bool number_unsigned(number_unsigned_t u) {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kValue:
        return Unsigned(u);
      case State::kTags:
        return Tag(json(u));
      case State::kTagObject:
        return TagMember(json(u));
      default:
        return false;
    }
  }

  bool number_float(number_float_t d, const string_t&) {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kTags:
        return Tag(json(d));
      case State::kTagObject:
        return TagMember(json(d));
      default:
        return false;  // no host field is a float
    }
  }

  // Texts are copied, not moved out: the reader then keeps its buffer for the next token
  // instead of growing a new one, and a short text needs no allocation at all.
  bool string(string_t& s) {
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kValue:
        return Text(s);
      case State::kBindings:
        host_->Bindings->push_back(s);
        return true;
      case State::kMap:
        (*map_)[map_key_] = s;  // a repeated key keeps its last value, as a document
        return true;
      case State::kTags:
        return Tag(json(s));
      case State::kTagObject:
        return TagMember(json(s));
      default:
        return false;
    }
  }

  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (++depth_ > jsonread::kMaxDepth) return false;
    switch (state_) {
      case State::kStart:
        state_ = State::kTop;
        return true;
      case State::kSkip:
        return true;
      case State::kList:
        host_ = &out_.Data->emplace_back();
        seen_ = 0;
        state_ = State::kHost;
        return true;
      case State::kValue:
        if (field_ == Field::kOptions) {
          map_ = &host_->Options.emplace();
        } else if (field_ == Field::kCredentials) {
          map_ = &host_->Credentials.emplace();
        } else {
          return false;
        }
        state_ = State::kMap;
        return true;
      case State::kTags:
        tag_ = json::object();
        state_ = State::kTagObject;
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& k) {
    switch (state_) {
      case State::kSkip:
        return true;
      case State::kTop:
        if (k != "data") return Skip(State::kTop);
        if (seen_data_) return false;
        seen_data_ = true;
        state_ = State::kData;
        return true;
      case State::kHost: {
        field_ = FieldOf(k);
        if (field_ == Field::kUnknown) return Skip(State::kHost);
        const uint32_t bit = uint32_t{1} << static_cast<unsigned>(field_);
        if ((seen_ & bit) != 0) return false;  // a repeated key: the document keeps the last
        seen_ |= bit;
        state_ = State::kValue;
        return true;
      }
      case State::kMap:
        map_key_ = k;
        return true;
      case State::kTagObject:
        tag_key_ = k;
        return true;
      default:
        return false;
    }
  }

  bool end_object() {
    --depth_;
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kTop:
        state_ = State::kDone;
        return true;
      case State::kHost:
        state_ = State::kList;
        return true;
      case State::kMap:
        state_ = State::kHost;
        return true;
      case State::kTagObject:
        host_->Tags->push_back(std::move(tag_));
        state_ = State::kTags;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (++depth_ > jsonread::kMaxDepth) return false;
    switch (state_) {
      case State::kSkip:
        return true;
      case State::kData:
        out_.Data.emplace();
        state_ = State::kList;
        return true;
      case State::kValue:
        if (field_ == Field::kBindings) {
          host_->Bindings.emplace();
          state_ = State::kBindings;
        } else if (field_ == Field::kTags) {
          host_->Tags.emplace();
          state_ = State::kTags;
        } else {
          return false;
        }
        return true;
      default:
        return false;  // nested arrays in tags included
    }
  }

  bool end_array() {
    --depth_;
    switch (state_) {
      case State::kSkip:
        return SkippedStep();
      case State::kList:
        state_ = State::kTop;
        return true;
      case State::kBindings:
      case State::kTags:
        state_ = State::kHost;
        return true;
      default:
        return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class State : uint8_t {
    kStart,      // before the top object
    kTop,        // keys of the top object
    kData,       // the value of "data"
    kList,       // items of the host array
    kHost,       // keys of a host object
    kValue,      // the value of a known host key
    kBindings,   // items of "bindings"
    kMap,        // members of "options" or "credentials"
    kTags,       // items of "tags"
    kTagObject,  // members of one tag object
    kSkip,       // inside the value of an unknown key
    kDone,       // the top object has ended
  };

  bool Skip(State resume) {
    resume_ = resume;
    skip_depth_ = depth_;
    state_ = State::kSkip;
    return true;
  }
  // A scalar, or the end of an object or array, back at the skip's own level closes the skipped
  // value.
  bool SkippedStep() {
    if (depth_ == skip_depth_) state_ = resume_;
    return true;
  }

  template <class T>
  bool Set(T& field, T value) {
    field = value;
    state_ = State::kHost;
    return true;
  }

  bool Unsigned(uint64_t u) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    switch (field_) {
      case Field::kID:
        return Set(host_->ID, u);
      case Field::kParent:
        return Set(host_->Parent, u);
      case Field::kCluster:
        return Set(host_->Cluster, u);
      case Field::kCreated:
        return u <= kMax32 && Set(host_->Created, static_cast<uint32_t>(u));
      case Field::kUpdated:
        return u <= kMax32 && Set(host_->Updated, static_cast<uint32_t>(u));
      case Field::kDeleted:
        return u <= kMax32 && Set(host_->Deleted, static_cast<uint32_t>(u));
      case Field::kLastSeen:
        return u <= kMax32 && Set(host_->LastSeen, static_cast<uint32_t>(u));
      case Field::kDiscovered:
        return u <= kMax32 && Set(host_->Discovered, static_cast<uint32_t>(u));
      case Field::kStatus:
        return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
               Set(host_->Status, static_cast<int64_t>(u));
      default:
        return false;
    }
  }

  bool Text(const std::string& s) {
    std::string* field = nullptr;
    switch (field_) {
      case Field::kUUID:
        field = &host_->UUID;
        break;
      case Field::kName:
        field = &host_->Name;
        break;
      case Field::kDisplayName:
        field = &host_->DisplayName.emplace();  // present even when empty, as a document reads it
        break;
      case Field::kType:
        field = &host_->Type;
        break;
      case Field::kDescription:
        field = &host_->Description;
        break;
      case Field::kOs:
        field = &host_->Os;
        break;
      case Field::kArch:
        field = &host_->Arch;
        break;
      default:
        return false;
    }
    *field = s;
    state_ = State::kHost;
    return true;
  }

  bool Tag(json value) {
    host_->Tags->push_back(std::move(value));
    return true;
  }
  bool TagMember(json value) {
    tag_[tag_key_] = std::move(value);  // a repeated key keeps its last value, as a document
    return true;
  }

  HostList& out_;
  State state_ = State::kStart;
  State resume_ = State::kTop;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  bool seen_data_ = false;
  Host* host_ = nullptr;
  Field field_ = Field::kUnknown;
  uint32_t seen_ = 0;  // one bit per Field of the current host
  StringMap* map_ = nullptr;
  std::string map_key_;
  json tag_;
  std::string tag_key_;
};

}  // namespace

bool ReadHostListDirect(std::string_view body, HostList& out) {
  out = HostList{};
  Builder builder(out);
  try {
    // Not strict: the first JSON value only, as DecodeJSON reads it.
    if (!json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json,
                         /*strict=*/false)) {
      return false;
    }
  } catch (const json::exception&) {
    return false;
  }
  return builder.done();
}

Error ReadHostList(std::string_view body, bool length_declared, HostList& out, bool* fast) {
  HostList direct;
  const bool ok = ReadHostListDirect(body, direct);
  if (fast != nullptr) *fast = ok;
  if (ok) {
    out = std::move(direct);
    return Error();
  }
  return ReadHostListFromDocument(body, length_declared, out);
}

Error ReadHostListFromDocument(std::string_view body, bool length_declared, HostList& out) {
  return DecodeJSON(body, length_declared, [&out](const json& value) {
    from_json(value, out);
    return Error();
  });
}

}  // namespace om::api
