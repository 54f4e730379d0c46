/*
 * Converts Message, TunnelConnection and ApiResult to and from JSON text, and builds the addresses
 * under which a tunnel is reached. Writing appends straight to one output string, and most members
 * that are empty or zero are left out. A Message is read from parser events by a handler that
 * fills its fields as the text goes by, while the smaller ApiResult is first parsed to a JSON
 * value and then walked. Both readers fold member names before comparing them, ignore unknown
 * members, and return an Error instead of a half-filled result. The handler's depth, current field
 * and nesting target decide together where the next value goes, so its callbacks rely on the order
 * in which the parser calls them.
 */
#include "protocol/message.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "config/build_info.hpp"
#include "config/config.hpp"
#include "protocol/encoding.hpp"

namespace tarnix::protocol {

namespace json = boost::json;

namespace {

// ---- writing -------------------------------------------------------------------------------

void AppendInt(std::int64_t v, std::string& out) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and its error code need not be looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// `key` is the literal `,"name":` (or `{"name":`) so each member costs one append.
void TextMember(std::string_view key, const std::string& v, std::string& out) {
    // An empty text is left out altogether, so the reader cannot tell an empty member from an
    // absent one.
    if (v.empty()) return;
    out += key;
    AppendJsonString(v, out);
}

// Writes nothing for zero, so a zero port, size or status is carried by the member's absence.
void IntMember(std::string_view key, std::int64_t v, std::string& out) {
    if (v == 0) return;
    out += key;
    AppendInt(v, out);
}

// A text becomes a JSON string, a list becomes an array of strings even when it holds one element
// or none, and a JSON value is written as it stands.
void AppendHeaderValue(const HeaderValue& value, std::string& out) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        AppendJsonString(*text, out);
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        out.push_back('[');
        for (std::size_t i = 0; i < list->size(); ++i) {
            if (i) out.push_back(',');
            AppendJsonString((*list)[i], out);
        }
        out.push_back(']');
    } else {
        AppendJsonValue(std::get<json::value>(value), out);
    }
}

// Writes the members in the map's own iteration order. An empty map would give {}, but
// AppendMessageJson leaves the member out in that case.
void AppendHeaders(const HeaderMap& headers, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(name, out);
        out.push_back(':');
        AppendHeaderValue(value, out);
    }
    out.push_back('}');
}

// A JSON null counts as no body, which matches the reader, where a null body becomes monostate. An
// empty Text or Bytes is still a body and is written as "".
bool BodyPresent(const BodyValue& body) {
    if (std::holds_alternative<std::monostate>(body)) return false;
    if (const auto* v = std::get_if<json::value>(&body)) return !v->is_null();
    return true;
}

// Call this only when BodyPresent is true: for monostate the last std::get would throw. Bytes do
// not come back as Bytes, because the message reader stores a JSON string body as Text, here
// holding the base64 form.
void AppendBody(const BodyValue& body, std::string& out) {
    if (const auto* bytes = std::get_if<Bytes>(&body)) {
        // The base64 alphabet needs no escaping, so the encoder writes straight into `out`.
        out.push_back('"');
        AppendBase64(bytes->value, out);
        out.push_back('"');
    } else if (const auto* text = std::get_if<Text>(&body)) {
        AppendJsonString(text->value, out);
    } else {
        AppendJsonValue(std::get<json::value>(body), out);
    }
}

// Gives a size to reserve, not an upper bound. Headers and bodies held as JSON values add nothing
// for their content, and heavily escaped texts can outgrow it; that costs a regrowth but does not
// harm the output. For a Bytes body of 3145728 bytes the base64 part comes to 4194304.
std::size_t EstimateSize(const Message& m) {
    std::size_t n = 256 + m.Type.size() + m.ID.size() + m.ConnectionID.size() + m.ClientID.size() +
                    m.Subdomain.size() + m.Region.size() + m.ClientIP.size() + m.Method.size() +
                    m.RequestPath.size() + m.BodyHash.size() + m.Error.size();
    for (const auto& [name, value] : m.Headers) {
        // The 8 covers the quotes around name and value, the colon and the comma, or the brackets
        // of a list. Each list element below adds 3 for its own quotes and comma.
        n += name.size() + 8;
        if (const auto* text = std::get_if<std::string>(&value)) {
            n += text->size();
        } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
            for (const auto& v : *list) n += v.size() + 3;
        }
    }
    if (const auto* bytes = std::get_if<Bytes>(&m.Body)) {
        n += Base64EncodedSize(bytes->value.size());
    } else if (const auto* text = std::get_if<Text>(&m.Body)) {
        // Leaves one sixteenth extra for escapes: a text of 1600 bytes gets 100 more, enough for
        // 100 newlines written as \n.
        n += text->value.size() + text->value.size() / 16;
    }
    return n;
}

// ---- reading -------------------------------------------------------------------------------

// Member names compare the way the peer's encoder folds them: ASCII case is ignored, and the
// Kelvin sign and the long s fold to k and s.
std::string FoldName(std::string_view name) {
    // The result is compared with lower-case literals, so "BodyHash" and "bodyhash" both give
    // "bodyhash". Other bytes outside ASCII are copied unchanged and simply match no known name.
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned char>(name[i]) < 0x80) {
            out.push_back(base::AsciiLower(name[i]));
        } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
            // Three input bytes become one; the loop's own increment skips the third. Near the end
            // substr returns a shorter piece, so a cut-off sequence does not match and is copied
            // byte by byte.
            out.push_back('k');
            i += 2;
        } else if (name.substr(i, 2) == "\xC5\xBF") {
            out.push_back('s');
            i += 1;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

const char* KindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
    }
    return "value";
}

// Names the record, the member as the input spelled it, and the kind of the value, but not the
// value itself, so a password of the wrong kind does not end up in the error text. Example: cannot
// read TunnelConnection.inspectPort: a JSON string does not fit a 64-bit integer.
Error Mismatch(std::string_view record, std::string_view key, const json::value& v,
               std::string_view want) {
    return Error("cannot read " + std::string(record) + "." + std::string(key) + ": a JSON " +
                 KindName(v) + " does not fit " + std::string(want));
}

json::parse_options ReadOptions() {
    json::parse_options options;
    // Bytes outside UTF-8 are replaced where a field takes the text, not refused.
    options.allow_invalid_utf8 = true;
    // Bounds how deeply arrays and objects may nest; deeper input ends in a parse error. Both
    // readers take their options from here and so accept the same texts.
    options.max_depth = 1000;
    return options;
}

// Uses the error code form of parse, so malformed text comes back as an Error and not as an
// exception. The whole text must be one JSON value.
Result<json::value> ParseJson(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, json::storage_ptr(), ReadOptions());
    if (ec) return Error("invalid JSON: " + ec.message());
    return v;
}

// Reads a Message straight from the parser's events, so that texts (a multi-MiB body above
// all) are copied once, from the input into their field. Members of kinds that are kept as
// JSON values (header values other than texts, bodies other than texts) are built on a
// value_stack as the DOM parser would.
class MessageHandler {
  public:
    // The parser requires these four constants of its handler; the largest size_t means that no
    // limit is set on counts or lengths here.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Filled while parsing, so after a failure it may hold part of the input; UnmarshalMessage
    // hands it out only on success.
    Message message;
    // Set when the handler itself refuses a value. It names the member concerned, which the
    // parser's error code cannot do.
    std::optional<Error> failure;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        // Inside a nested value only the depth matters, so this test must come first. For
        // {"headers":{"a":{"b":{}}}} depth_ goes 1, 2, then the object of a sets nest_ to 1 and
        // that of b raises it to 2.
        if (nest_) return ++nest_, true;
        if (depth_ == 0) return depth_ = 1, true;
        if (depth_ == 2) return beginNested(Target::Header);
        switch (field_) {
            case Field::Headers:
                // The map is not cleared here, so a second headers member adds to the first and
                // replaces the entries with the same name.
                return depth_ = 2, true;
            case Field::Body:
                return beginNested(Target::Body);
            case Field::Unknown:
                return beginNested(Target::Skip);
            default:
                return mismatch("object", ec);
        }
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        if (nest_) {
            // The object is folded on the stack from its n members before endNested runs, because
            // endNested may release the stack and needs the finished value there.
            if (target_ != Target::Skip) stack_.push_object(n);
            return endNested();
        }
        --depth_;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (nest_) return ++nest_, true;
        if (depth_ == 2) return beginNested(Target::Header);
        if (depth_ == 1 && field_ == Field::Body) return beginNested(Target::Body);
        if (depth_ == 1 && field_ == Field::Unknown) return beginNested(Target::Skip);
        // Reached for an array as the whole document and for one in a member that takes a text, an
        // integer or the header map.
        return mismatch("array", ec);
    }
    // Needs no test of nest_: an array is either part of a nested value or was refused in
    // on_array_begin, which stops the parser.
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        if (target_ != Target::Skip) stack_.push_array(n);
        return endNested();
    }

    // A key may arrive in several pieces, the last one through on_key. Keys inside a nested value
    // are gathered apart from the message's own, so headerName_ is still right when that value
    // ends.
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        if (nest_) {
            if (target_ != Target::Skip) nested_.append(s.data(), s.size());
        } else {
            key_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        if (nest_) {
            if (target_ != Target::Skip) stack_.push_key(NestedText(s));
            return true;
        }
        key_.append(s.data(), s.size());
        if (depth_ == 1) {
            // The folded form selects the field, while the spelling of the input is kept for error
            // messages. Of {"id":"a","ID":"b"} both select ID, and the later one wins.
            field_ = Lookup(FoldName(key_));
            memberName_ = std::move(key_);
        } else {
            headerName_ = base::ToValidUtf8(std::move(key_));
        }
        // A moved-from string has an unspecified content, so it is emptied before the next key is
        // appended.
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t n, boost::system::error_code& ec) {
        return text(s, n, false, ec);
    }
    bool on_string(json::string_view s, std::size_t n, boost::system::error_code& ec) {
        return text(s, n, true, ec);
    }

    // The text is needed only by on_double. The integer callbacks must still clear it, or leftover
    // digits would be put in front of the next number's text.
    bool on_number_part(json::string_view s, boost::system::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, boost::system::error_code& ec) {
        number_.clear();
        if (nest_) return push([&] { stack_.push_int64(i); });
        if (depth_ == 1) {
            // Integer members take this path alone: 200 fits statusCode, whereas 200.0 arrives in
            // on_double and is refused as a mismatch.
            if (std::int64_t* field = IntField()) return *field = i, true;
        }
        return scalar(json::value(i), "number", ec);
    }
    // The parser reports an integer here when it exceeds 9223372036854775807. Such a value can be
    // kept in a body or header but does not fit an integer field, so scalar refuses it there.
    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code& ec) {
        number_.clear();
        if (nest_) return push([&] { stack_.push_uint64(u); });
        return scalar(json::value(u), "number", ec);
    }
    bool on_double(double d, json::string_view s, boost::system::error_code& ec) {
        number_.append(s.data(), s.size());
        const std::string text = std::move(number_);
        number_.clear();
        // Skipped values return before the range check, so 1e999 in an unknown member does no harm
        // while the same number in a body fails the message.
        const bool kept =
            nest_ ? target_ != Target::Skip : !(depth_ == 1 && field_ == Field::Unknown);
        if (!kept) return true;
        // The parser may round a decimal text to a neighbouring double, and a number would then
        // change each time a message is read and written again; read the text once more,
        // correctly rounded.
        double exact = 0;
        const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
        // When from_chars reports a number out of range it leaves exact untouched, so the parser's
        // own d is kept and the check below decides.
        if (err == std::errc() && end == text.data() + text.size()) d = exact;
        // Beyond the range of a double the parser gives infinity, which no JSON text can
        // carry on: the number does not fit, as in the peer's decoder (which skips the values
        // of unknown members unread).
        if (!std::isfinite(d)) {
            failure =
                Error("cannot read Message" + (depth_ > 0 ? "." + memberName_ : std::string()) +
                      ": the JSON number " + text + " is out of range");
            // Returning false stops the parser, and the error code must be set along with it. The
            // caller reports failure in preference to this code.
            ec = make_error_code(boost::system::errc::result_out_of_range);
            return false;
        }
        if (nest_) return push([&] { stack_.push_double(d); });
        return scalar(json::value(d), "number", ec);
    }
    bool on_bool(bool b, boost::system::error_code& ec) {
        if (nest_) return push([&] { stack_.push_bool(b); });
        return scalar(json::value(b), "bool", ec);
    }
    bool on_null(boost::system::error_code&) {
        if (nest_) return push([&] { stack_.push_null(); });
        // A null header is stored as a JSON null and not dropped. A null body or header map, in
        // contrast, undoes what an earlier member of that name set.
        if (depth_ == 2) {
            message.Headers.insert_or_assign(headerName_, json::value(nullptr));
        } else if (depth_ == 1 && field_ == Field::Body) {
            message.Body = std::monostate{};
        } else if (depth_ == 1 && field_ == Field::Headers) {
            message.Headers.clear();
        }
        // Texts and numbers keep what they hold, and a null document is an empty message.
        return true;
    }
    // The parser requires these two of its handler, although ReadOptions does not switch comments
    // on.
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  private:
    enum class Field {
        Type,
        ID,
        ConnectionID,
        ClientID,
        Subdomain,
        Region,
        ClientIP,
        LocalPort,
        Method,
        RequestPath,
        Headers,
        Body,
        BodyHash,
        BodySize,
        StatusCode,
        Error,
        Unknown
    };
    // Where a finished nested value goes. For Skip the nesting is only counted, and the value
    // stack is not touched.
    enum class Target { Skip, Body, Header };

    static Field Lookup(const std::string& k) {
        // Names must stand here in the form FoldName gives, in lower case. A new text or integer
        // member also needs its Field, its case in TextField or IntField, and its line in
        // AppendMessageJson.
        static const std::pair<std::string_view, Field> kFields[] = {
            {"type", Field::Type},
            {"id", Field::ID},
            {"connectionid", Field::ConnectionID},
            {"clientid", Field::ClientID},
            {"subdomain", Field::Subdomain},
            {"region", Field::Region},
            {"clientip", Field::ClientIP},
            {"localport", Field::LocalPort},
            {"method", Field::Method},
            {"requestpath", Field::RequestPath},
            {"headers", Field::Headers},
            {"body", Field::Body},
            {"bodyhash", Field::BodyHash},
            {"bodysize", Field::BodySize},
            {"statuscode", Field::StatusCode},
            {"error", Field::Error},
        };
        for (const auto& [name, field] : kFields) {
            if (k == name) return field;
        }
        return Field::Unknown;
    }

    // Gives null when the current field does not hold a text; text() then reports a mismatch.
    // IntField does the same for integers and also picks the wording in mismatch.
    std::string* TextField() {
        switch (field_) {
            case Field::Type:
                return &message.Type;
            case Field::ID:
                return &message.ID;
            case Field::ConnectionID:
                return &message.ConnectionID;
            case Field::ClientID:
                return &message.ClientID;
            case Field::Subdomain:
                return &message.Subdomain;
            case Field::Region:
                return &message.Region;
            case Field::ClientIP:
                return &message.ClientIP;
            case Field::Method:
                return &message.Method;
            case Field::RequestPath:
                return &message.RequestPath;
            case Field::BodyHash:
                return &message.BodyHash;
            case Field::Error:
                return &message.Error;
            default:
                return nullptr;
        }
    }
    std::int64_t* IntField() {
        switch (field_) {
            case Field::LocalPort:
                return &message.LocalPort;
            case Field::BodySize:
                return &message.BodySize;
            case Field::StatusCode:
                return &message.StatusCode;
            default:
                return nullptr;
        }
    }

    bool mismatch(const char* kind, boost::system::error_code& ec) {
        // At depth 0 the document itself is of the wrong kind and there is no member to name.
        // Body, unknown members and single headers accept every kind, so they do not get here.
        if (depth_ == 0) {
            failure =
                Error(std::string("cannot read Message: a JSON ") + kind + " is not an object");
        } else {
            const char* want = field_ == Field::Headers ? "a header map"
                               : IntField()             ? "a 64-bit integer"
                                                        : "a text";
            failure = Error("cannot read Message." + memberName_ + ": a JSON " + kind +
                            " does not fit " + want);
        }
        ec = make_error_code(boost::system::errc::invalid_argument);
        return false;
    }

    // A number or boolean outside a nested value.
    bool scalar(json::value v, const char* kind, boost::system::error_code& ec) {
        // Depth is tested before the field, because field_ stays at Headers while the header
        // entries are read.
        if (depth_ == 2) {
            message.Headers.insert_or_assign(headerName_, std::move(v));
            return true;
        }
        if (depth_ == 1 && field_ == Field::Body) {
            message.Body = std::move(v);
            return true;
        }
        if (depth_ == 1 && field_ == Field::Unknown) return true;
        return mismatch(kind, ec);
    }

    bool text(json::string_view s, std::size_t n, bool last, boost::system::error_code& ec) {
        if (nest_) {
            if (target_ == Target::Skip) return true;
            if (last) {
                stack_.push_string(NestedText(s));
            } else {
                nested_.append(s.data(), s.size());
            }
            return true;
        }
        // n counts the bytes of the text so far, this part included. A text of 5 bytes that comes
        // as 3 and 2 gives n of 3 and then 5, so only the first call chooses the destination;
        // later parts append to it.
        const bool first = n == s.size();
        if (first) {
            if (depth_ == 0) return mismatch("string", ec);
            if (depth_ == 2) {
                // The slot is made before the text is complete, and into_ points inside the map.
                // That holds because no other header is inserted until the last part has arrived.
                auto& slot =
                    message.Headers.insert_or_assign(headerName_, std::string()).first->second;
                into_ = &std::get<std::string>(slot);
            } else if (field_ == Field::Body) {
                message.Body = Text{};
                into_ = &std::get<Text>(message.Body).value;
            } else if (field_ == Field::Unknown) {
                into_ = nullptr;
            } else if (std::string* field = TextField()) {
                // Parts are appended, so the value of an earlier duplicate member must go first.
                field->clear();
                into_ = field;
            } else {
                return mismatch("string", ec);
            }
        }
        if (into_) {
            into_->append(s.data(), s.size());
            // Repair waits for the last part: a character split between two parts is valid as a
            // whole, but would be replaced if each part were checked alone.
            if (last) *into_ = base::ToValidUtf8(std::move(*into_));
        }
        return true;
    }

    // A whole text inside a kept JSON value, of which `s` is the last part: bytes that are not
    // UTF-8 become U+FFFD there too, as in every other text of the message.
    json::string_view NestedText(json::string_view s) {
        // The usual case: a text in one valid piece is passed on without a copy of its own.
        if (nested_.empty() && base::IsValidUtf8(s)) return s;
        nested_.append(s.data(), s.size());
        nested_ = base::ToValidUtf8(std::move(nested_));
        // Moving the text out leaves nested_ free for the next key or string, while the returned
        // view stays good until the next call that takes this path.
        nestedDone_ = std::move(nested_);
        nested_.clear();
        return nestedDone_;
    }

    bool beginNested(Target target) {
        target_ = target;
        nest_ = 1;
        // The value stack must be reset before a new value is built on it; what an earlier value
        // left is gone by then.
        if (target != Target::Skip) stack_.reset();
        return true;
    }
    template <class Push>
    bool push(Push&& p) {
        // Called only while nest_ is above zero, when target_ is meaningful. The result is always
        // true so that callbacks can return it directly.
        if (target_ != Target::Skip) p();
        return true;
    }
    bool endNested() {
        // Only the outermost end delivers the value. For the body [1,[2]] nest_ goes 1, 2, 1, 0,
        // and the release at 0 takes the one complete array from the stack.
        if (--nest_ > 0) return true;
        if (target_ == Target::Body) {
            message.Body = stack_.release();
        } else if (target_ == Target::Header) {
            message.Headers.insert_or_assign(headerName_, stack_.release());
        }
        return true;
    }

    int depth_ = 0;  // 1 inside the message object, 2 inside its headers object
    int nest_ = 0;   // depth inside a value being built or skipped
    Target target_ = Target::Skip;
    // Set by each key at depth 1 and left alone by header names and nested keys.
    Field field_ = Field::Unknown;
    std::string key_;
    std::string memberName_;
    std::string headerName_;
    // Meaningful from the first to the last part of one text; null there means the text is
    // ignored. It is set anew before each text that uses it.
    std::string* into_ = nullptr;
    std::string number_;      // the parts so far of a number's text
    std::string nested_;      // the parts so far of a text inside a kept JSON value
    std::string nestedDone_;  // the last such text, whole, while the value stack copies it
    json::value_stack stack_;
};

// Each reader leaves the field untouched on null, as the peer's decoder does.
struct Reader {
    // These are views into the parsed value, so a Reader must not outlive it; here each one is
    // used within a single loop step.
    std::string_view record;
    std::string_view key;
    const json::value& v;

    Result<void> Text(std::string& field) const {
        if (v.is_null()) return {};
        if (!v.is_string()) return Mismatch(record, key, v, "a text");
        field = base::ToValidUtf8(std::string(v.get_string()));
        return {};
    }
    Result<void> Int(std::int64_t& field) const {
        if (v.is_null()) return {};
        // Accepts only what the parser stored as a signed integer: 80 passes, while 80.0 is a
        // double and 9223372036854775808 is unsigned, and both are refused.
        if (!v.is_int64()) {
            return Mismatch(record, key, v, "a 64-bit integer");
        }
        field = v.get_int64();
        return {};
    }
    Result<void> Bool(bool& field) const {
        if (v.is_null()) return {};
        if (!v.is_bool()) return Mismatch(record, key, v, "a boolean");
        field = v.get_bool();
        return {};
    }
};

Result<void> ReadTunnelConnection(TunnelConnection& t, const json::value& v) {
    if (v.is_null()) return {};
    if (!v.is_object())
        return Error(std::string("cannot read TunnelConnection: a JSON ") + KindName(v) +
                     " is not an object");
    // Members apply in order, so of "region" and "Region" the later wins. A failure leaves t with
    // the members read before it; UnmarshalApiResult then drops the whole result.
    for (const auto& member : v.get_object()) {
        const Reader r{"TunnelConnection", member.key(), member.value()};
        const std::string k = FoldName(member.key());
        // Starts as success and stays so for an unknown name, which is how such members are
        // ignored.
        Result<void> res;
        if (k == "subdomain")
            res = r.Text(t.Subdomain);
        else if (k == "region")
            res = r.Text(t.Region);
        else if (k == "authtype")
            res = r.Text(t.AuthType.value);
        else if (k == "basicauthusername")
            res = r.Text(t.BasicAuthUsername);
        else if (k == "basicauthpassword")
            res = r.Text(t.BasicAuthPassword);
        else if (k == "enabled")
            res = r.Bool(t.Enabled);
        else if (k == "paused")
            res = r.Bool(t.Paused);
        else if (k == "inspectport")
            res = r.Int(t.InspectPort);
        else if (k == "inspectenabled")
            res = r.Bool(t.InspectEnabled);
        else if (k == "inspectsecret")
            res = r.Text(t.InspectSecret);
        if (!res) return res.error();
    }
    return {};
}

// Apart from the two credentials, which are left out when empty, all members are written even when
// false, zero or empty.
void AppendTunnelConnection(const TunnelConnection& t, std::string& out) {
    out += "{\"subdomain\":";
    AppendJsonString(t.Subdomain, out);
    out += ",\"region\":";
    AppendJsonString(t.Region, out);
    out += ",\"authType\":";
    AppendJsonString(t.AuthType.value, out);
    TextMember(",\"basicAuthUsername\":", t.BasicAuthUsername, out);
    TextMember(",\"basicAuthPassword\":", t.BasicAuthPassword, out);
    out += t.Enabled ? ",\"enabled\":true" : ",\"enabled\":false";
    out += t.Paused ? ",\"paused\":true" : ",\"paused\":false";
    out += ",\"inspectPort\":";
    AppendInt(t.InspectPort, out);
    out += t.InspectEnabled ? ",\"inspectEnabled\":true" : ",\"inspectEnabled\":false";
    out += ",\"inspectSecret\":";
    AppendJsonString(t.InspectSecret, out);
    out.push_back('}');
}

}  // namespace

void AppendMessageJson(const Message& m, std::string& out) {
    // One reservation up front: a multi-MiB body must never be moved by a regrowth.
    out.reserve(out.size() + EstimateSize(m));
    // type is written even when empty. The later members can therefore all begin with a comma
    // without checking whether something precedes them.
    out += "{\"type\":";
    AppendJsonString(m.Type, out);
    TextMember(",\"id\":", m.ID, out);
    TextMember(",\"connectionId\":", m.ConnectionID, out);
    TextMember(",\"clientId\":", m.ClientID, out);
    TextMember(",\"subdomain\":", m.Subdomain, out);
    TextMember(",\"region\":", m.Region, out);
    TextMember(",\"clientIp\":", m.ClientIP, out);
    IntMember(",\"localPort\":", m.LocalPort, out);
    TextMember(",\"method\":", m.Method, out);
    TextMember(",\"requestPath\":", m.RequestPath, out);
    if (!m.Headers.empty()) {
        out += ",\"headers\":";
        AppendHeaders(m.Headers, out);
    }
    if (BodyPresent(m.Body)) {
        out += ",\"body\":";
        AppendBody(m.Body, out);
    }
    TextMember(",\"bodyHash\":", m.BodyHash, out);
    IntMember(",\"bodySize\":", m.BodySize, out);
    IntMember(",\"statusCode\":", m.StatusCode, out);
    TextMember(",\"error\":", m.Error, out);
    // The newline ends the message and is plain white space to a JSON parser, so UnmarshalMessage
    // accepts the text with it.
    out += "}\n";
}

std::string MarshalMessage(const Message& message) {
    std::string out;
    AppendMessageJson(message, out);
    return out;
}

Result<Message> UnmarshalMessage(std::string_view text) {
    json::basic_parser<MessageHandler> parser(ReadOptions());
    boost::system::error_code ec;
    // The false says that no more input will follow, so a text that breaks off in the middle is an
    // error and not a wait for the rest.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    MessageHandler& handler = parser.handler();
    // Must come before the test of ec, which is also set when the handler refuses a value but
    // would give only a general message.
    if (handler.failure) return *handler.failure;
    // The parser stops after one complete value; for {}x it has used 2 of 3 bytes, and the rest
    // makes the text invalid.
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (ec) return Error("invalid JSON: " + ec.message());
    return std::move(handler.message);
}

// The comparison is exact, so "basic" gives "Unknown". Readers store the text unchecked, and the
// value written to JSON is that text, not this label.
std::string AuthType::DisplayString() const {
    if (value == "None") return "None";
    if (value == "Basic") return "Basic Auth";
    if (value == "ApiKey") return "API Key";
    return "Unknown";
}

// For a local service the address alone decides the host, and Subdomain and Region play no part.
// Otherwise Subdomain a and Region b give a host that starts with a.b. and ends in the base
// domain.
std::string TunnelConnection::GetConnectUrl(const config::ServiceLocation& service) const {
    if (service.Local) {
        return "ws://" + service.Address + std::string(config::kPathPrefix) + "/ws/connect";
    }
    return "wss://" + Subdomain + "." + Region + "." + std::string(config::kServiceBaseDomain) +
           std::string(config::kPathPrefix) + "/ws/connect";
}

std::string TunnelConnection::GetPublicUrl(const config::ServiceLocation& service) const {
    if (service.Local) return "http://" + service.Address;
    return "https://" + Subdomain + "." + Region + "." + std::string(config::kServiceBaseDomain);
}

std::string TunnelConnection::GetSecretPublicUrl(const config::ServiceLocation& service) const {
    // Only Basic puts credentials into the URL. For any other type, ApiKey included, the result
    // equals that of GetPublicUrl.
    const bool basic = AuthType.value == "Basic";
    if (service.Local) {
        if (basic) {
            return "http://" + BasicAuthUsername + ":" + BasicAuthPassword + "@" + service.Address;
        }
        return "http://" + service.Address;
    }
    if (basic) {
        return "https://" + BasicAuthUsername + ":" + BasicAuthPassword + "@" + Subdomain + "." +
               Region + "." + std::string(config::kServiceBaseDomain);
    }
    return GetPublicUrl(service);
}

std::string MarshalApiResult(const ApiResult& result) {
    // data is written for a failed result too, with whatever the tunnel holds. Unlike a message,
    // the text does not end in a newline.
    std::string out =
        result.Success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":";
    AppendTunnelConnection(result.Data, out);
    out.push_back('}');
    return out;
}

Result<ApiResult> UnmarshalApiResult(std::string_view text) {
    auto parsed = ParseJson(text);
    if (!parsed) return parsed.error();
    const json::value& v = *parsed;
    ApiResult result;
    // A null document gives a default ApiResult, just as a null data member leaves the default
    // tunnel in place.
    if (v.is_null()) return result;
    if (!v.is_object()) {
        return Error(std::string("cannot read ApiResult: a JSON ") + KindName(v) +
                     " is not an object");
    }
    for (const auto& member : v.get_object()) {
        const std::string k = FoldName(member.key());
        if (k == "success") {
            auto res = Reader{"ApiResult", member.key(), member.value()}.Bool(result.Success);
            if (!res) return res.error();
        } else if (k == "data") {
            auto res = ReadTunnelConnection(result.Data, member.value());
            if (!res) return res.error();
        }
    }
    return result;
}

}  // namespace tarnix::protocol
