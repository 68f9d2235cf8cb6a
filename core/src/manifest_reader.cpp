// The one reader of manifest documents (remote body and cached
// "manifest.json" alike): a recursive-descent JSON reader that fills the five
// records directly. Each record is read from an object (keys in any order,
// unknown keys skipped, duplicates refused at their second key) or from an
// array of its fields in declaration order. Every refusal names its cause and
// the line and column where it was found.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_core::manifest {

namespace {

// Texts of the syntax refusals.
constexpr const char* kEofInList = "EOF while parsing a list";
constexpr const char* kEofInObject = "EOF while parsing an object";
constexpr const char* kEofInString = "EOF while parsing a string";
constexpr const char* kEofInValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";

// A refusal. Faults raised while a value is being checked (a missing field,
// a wrong type) get their position from the value reader that catches them.
struct Fault {
  // Cause without a position; text() adds the place once it is known.
  std::string message;
  // While false, line and column mean nothing yet and read_record still has to place the fault.
  bool positioned = false;
  // Counted from 1 in a positioned fault.
  size_t line = 0;
  // Bytes, not characters, from the start of the line up to and including the reported byte; 0
  // when that byte is the line feed that opened the line.
  size_t column = 0;

  std::string text() const {
    if (!positioned) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

// Appends one code point in one to four bytes: 0xE9 takes the second branch and gives C3 A9. It
// checks nothing itself; read_escape has already ruled out lone surrogates, and its pair
// arithmetic cannot pass 0x10FFFF.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A text shown inside a refusal: quoted, with quotation marks, reverse
// solidus and control characters escaped.
std::string quoted_for_message(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          // Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole in the message.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A floating-point value in plain decimal notation with the shortest digits
// that read back to it, always with a decimal point ("1000.0", "-0.0").
std::string float_for_message(double v) {
  // Handled first because the text of a NaN or an infinity has no exponent part for the steps
  // below to split off.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form gives the shortest digits in a fixed layout, which is then rearranged: 1234.5
  // arrives as "1.2345e+03", so the digits are 12345, the exponent 3 and point 4, giving "1234.5".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    // The sign is moved over before the digits are collected, which also keeps it for negative
    // zero.
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars does not accept a leading plus sign, so it is removed; a minus sign is left
  // for it to read.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    // Value below 1: 0.00125 has digits 125 and point -2, so two zeros go between "0." and the
    // digits.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // Whole number: 1000 has the single digit 1 and point 4, so three zeros are added before ".0".
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// A JSON number as read: a non-negative integer, a negative integer, or
// anything else as a double.
struct Number {
  // Says which one of the three values below is meaningful; the others keep their zero.
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;
  // Holds values from INT64_MIN to -1; negative zero is kept as a Float.
  int64_t i = 0;
  double f = 0;

  // The wording for a refusal, for example "integer `-5`" or "floating point `1.5`".
  std::string unexpected() const {
    switch (kind) {
      case Unsigned:
        return "integer `" + std::to_string(u) + "`";
      case Signed:
        return "integer `" + std::to_string(i) + "`";
      case Float:
        break;
    }
    return "floating point `" + float_for_message(f) + "`";
  }
};

// Declared ahead because the function pointer in Field takes a Reader, while Reader's own methods
// take the shapes built from Field.
class Reader;

// One field of a record: its key, whether it may be absent, and how its value
// is read into the record.
template <class R>
struct Field {
  // Compared with the key after its escapes are resolved, byte for byte and case-sensitively.
  std::string_view key;
  // Matters for the object form alone: in the array form each field needs an element, and an
  // optional one without a value is written as null.
  bool optional;
  // A plain function pointer, so the lambdas in the tables must capture nothing; that lets the
  // tables be constexpr.
  void (*read)(Reader&, R&);
};

// Describes a record to the generic readers. The span does not own the fields, so the table it
// points to must outlive the shape; the tables below are namespace constants.
template <class R>
struct RecordShape {
  // Used in the texts of refusals, not for matching input.
  std::string_view name;
  // The order is part of the format: the array form assigns elements by position, and the first
  // missing field in this order is the one reported.
  std::span<const Field<R>> fields;
};

// One forward pass over the text with a single cursor. Value readers skip leading white space,
// consume exactly their value and leave the cursor right behind it, so they can be chained freely.
// The first problem is thrown as a Fault, after which the reader is not resumed except to step
// over a closing bracket for the position.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // ---- positions and faults

  Fault fault_at(size_t index, std::string message) const {
    Fault f{std::move(message), true, 1, 0};
    size_t start_of_line = 0;
    for (size_t j = 0; j < index; ++j) {
      if (in_[j] == '\n') {
        ++f.line;
        start_of_line = j + 1;
      }
    }
    f.column = index - start_of_line;
    return f;
  }
  // At the last byte consumed.
  Fault here(std::string message) const { return fault_at(pos_, std::move(message)); }
  // At the next byte, the one that was looked at.
  Fault at_peek(std::string message) const {
    // At the end of the input there is no next byte, so the position stays at the length of the
    // text.
    return fault_at(std::min(in_.size(), pos_ + 1), std::move(message));
  }
  // Gives a fault the current position unless it already has one, so a place found deep inside a
  // nested value survives its way out.
  void place(Fault& f) const {
    if (!f.positioned) {
      const Fault p = here("");
      f.positioned = true;
      f.line = p.line;
      f.column = p.column;
    }
  }

  // ---- bytes

  bool at_end() const { return pos_ >= in_.size(); }
  // The cast keeps bytes from 0x80 up positive; without it, byte 0xFF could be taken for the -1
  // that marks the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  // Gives 0 at the end, which fails every digit and letter comparison. A real zero byte looks the
  // same, so callers that must tell them apart use at_end() or peek().
  int peek_or_null() const { return at_end() ? 0 : peek(); }
  // Has no bounds check: call it after a look has shown that a byte is there. Going past the end
  // would break the slices taken from the text.
  void eat() { ++pos_; }
  // Consumes a byte if there is one; at the end it gives -1 and leaves the cursor in place.
  int next() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Skips space, tab, line feed and carriage return; gives the next byte or -1.
  int skip_space() {
    while (!at_end()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
    return peek();
  }

  // ---- the document

  void finish() {
    // White space after the document is accepted, any other byte refused. Call it once the
    // top-level record has been read.
    if (skip_space() >= 0) throw at_peek(kTrailingCharacters);
  }

  // ---- records

  // A fault of the record itself (a missing or duplicate field, too few
  // elements) is placed where the reading stopped, after the closing bracket
  // when that is the next byte; faults inside its values keep their place.
  template <class R>
  R read_record(const RecordShape<R>& shape) {
    const int c = skip_space();
    if (c < 0) throw at_peek(kEofInValue);
    // wrong_type may itself throw a syntax fault while reading the value it describes; that one
    // then replaces the type refusal.
    if (c != '[' && c != '{') throw wrong_type("struct " + std::string(shape.name));
    const bool as_list = c == '[';
    eat();
    // Value-initialized, so an optional field whose key is absent keeps the default of its member.
    R record{};
    try {
      if (as_list) {
        read_record_fields(shape, record);
      } else {
        read_record_members(shape, record);
      }
    } catch (Fault& f) {
      if (!f.positioned) {
        try {
          // For {"id":"a"} read as an AssetEntry, the cursor stands before the brace when `path`
          // is found missing; stepping over it places the fault at column 10. If the closing
          // bracket is not next, the attempt's own fault is dropped, since the first cause is the
          // one to report.
          end_record(as_list);
        } catch (Fault&) {
        }
        // The fault was caught by reference, so the position is written into the exception being
        // rethrown, and the records enclosing this one leave it alone.
        place(f);
      }
      throw;
    }
    // Both field readers stop in front of the closing bracket. In the array form this is also
    // where surplus elements are refused.
    end_record(as_list);
    return record;
  }

  template <class R>
  std::optional<R> read_optional_record(const RecordShape<R>& shape) {
    // An explicit null counts as no value, the same result as leaving the key out of an object.
    if (take_null()) return std::nullopt;
    return read_record(shape);
  }

  // ---- field values

  std::string read_text() { return read_quoted("a string"); }

  // Null gives an empty optional, while an empty string gives an optional holding an empty text.
  std::optional<std::string> read_optional_text() {
    if (take_null()) return std::nullopt;
    return read_text();
  }

  // Accepts integers from 0 to UINT64_MAX written without fraction or exponent. So 5 is read, -5
  // is an invalid value, and 5.0, 5e0 and -0 are invalid types because they are read as floating
  // point.
  uint64_t read_count() {
    const int c = skip_space();
    if (c < 0) throw at_peek(kEofInValue);
    // Taken before the sign is consumed, so that a floating-point reading can go back over the
    // whole text of the number.
    const size_t start = pos_;
    Number n;
    if (c == '-') {
      eat();
      n = read_integer(false, start);
    } else if (c >= '0' && c <= '9') {
      n = read_integer(true, start);
    } else {
      throw wrong_type("u64");
    }
    switch (n.kind) {
      case Number::Unsigned:
        return n.u;
      case Number::Signed:
        throw here("invalid value: " + n.unexpected() + ", expected u64");
      case Number::Float:
        break;
    }
    // Also reached by integers too large for 64 bits: 18446744073709551616 is reported as floating
    // point `18446744073709552000.0`.
    throw here("invalid type: " + n.unexpected() + ", expected u64");
  }

  std::optional<uint64_t> read_optional_count() {
    if (take_null()) return std::nullopt;
    return read_count();
  }

  UtcDateTime read_date_time() {
    const std::string s = read_quoted("an RFC 3339 formatted date and time string");
    auto parsed = parse_rfc3339(s);
    // The parser of the date knows nothing of the document, so its message is placed at the
    // closing quotation mark of the string.
    if (!parsed) throw here(parsed.error().message);
    return *parsed;
  }

  template <class R>
  std::vector<R> read_list(const RecordShape<R>& shape) {
    const int c = skip_space();
    if (c < 0) throw at_peek(kEofInValue);
    if (c != '[') throw wrong_type("a sequence");
    eat();
    std::vector<R> out;
    // Kept by the caller because has_next needs to know whether a comma is due; an empty list ends
    // the loop at once and gives an empty vector.
    bool first = true;
    while (has_next_element(first)) out.push_back(read_record(shape));
    // The loop stops in front of the bracket, which is consumed here.
    end_list();
    return out;
  }

 private:
  // A string value; any other value is refused as not being `expected`.
  std::string read_quoted(const char* expected) {
    const int c = skip_space();
    if (c < 0) throw at_peek(kEofInValue);
    if (c != '"') throw wrong_type(expected);
    // read_string expects the opening quotation mark to be gone already.
    eat();
    return read_string();
  }

  // A null in place of an optional value.
  bool take_null() {
    // The letter n alone decides: anything but "null" after it is refused here, since no other
    // JSON value begins that way. When the answer is false, white space has been skipped but no
    // part of the value.
    if (skip_space() != 'n') return false;
    eat();
    expect_ident("ull");
    return true;
  }

  template <class R>
  void read_record_fields(const RecordShape<R>& shape, R& record) {
    bool first = true;
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (!has_next_element(first)) {
        // With two elements for an AssetEntry the loop stops at i = 2: "invalid length 2, expected
        // struct AssetEntry with 5 elements". It is thrown without a position, which read_record
        // adds.
        throw Fault{"invalid length " + std::to_string(i) + ", expected struct " + std::string(shape.name) +
                    " with " + std::to_string(shape.fields.size()) + " elements"};
      }
      shape.fields[i].read(*this, record);
    }
  }

  template <class R>
  void read_record_members(const RecordShape<R>& shape, R& record) {
    // Tracks fields by index, because the record itself cannot show whether a key was present with
    // a default-looking value.
    std::vector<bool> given(shape.fields.size(), false);
    bool first = true;
    while (has_next_member(first)) {
      if (skip_space() != '"') throw at_peek(kKeyMustBeString);
      eat();
      const std::string key = read_string();
      size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index].key != key) ++index;
      // No field has this key. Its value must still be well-formed, but it is not recorded, so an
      // unknown key may occur more than once.
      if (index == shape.fields.size()) {
        expect_colon();
        skip_value();
        continue;
      }
      // Refused here, before the value of the second occurrence is read.
      if (given[index]) throw Fault{"duplicate field `" + key + "`"};
      // Set before the value is read, so an explicit null also counts as given and a second
      // occurrence is still refused.
      given[index] = true;
      expect_colon();
      shape.fields[index].read(*this, record);
    }
    // Checked after the closing brace has been seen, since keys may come in any order.
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (!given[i] && !shape.fields[i].optional)
        throw Fault{"missing field `" + std::string(shape.fields[i].key) + "`"};
    }
  }

  // Steps to the next element of a list or member of an object: false at its
  // closing bracket, after the separating comma from the second one on.
  bool has_next(bool& first, char close, const char* expected_comma_or_end, const char* eof_inside) {
    // Traced on [1,]: the first call sees 1 and clears `first`; the second eats the comma, finds
    // the bracket and refuses a trailing comma. On an empty list the first call gives false
    // without consuming the bracket.
    int c = skip_space();
    if (c == close) return false;
    if (c == ',' && !first) {
      eat();
      c = skip_space();
    } else if (c >= 0) {
      if (!first) throw at_peek(expected_comma_or_end);
      // A comma in front of the first element also lands here and is not consumed; the value or
      // key reader that follows then refuses it.
      first = false;
    } else {
      throw at_peek(eof_inside);
    }
    if (c < 0) throw at_peek(kEofInValue);
    // Reached with the closing bracket only after a comma, because a bracket without one has
    // already ended the list above.
    if (c == close) throw at_peek(kTrailingComma);
    return true;
  }
  bool has_next_element(bool& first) { return has_next(first, ']', kExpectedListCommaOrEnd, kEofInList); }
  bool has_next_member(bool& first) { return has_next(first, '}', kExpectedObjectCommaOrEnd, kEofInObject); }

  // The flag must match the bracket that opened the record, as [ and { close differently and word
  // their refusals differently.
  void end_record(bool as_list) {
    if (as_list) {
      end_list();
    } else {
      end_object();
    }
  }

  void end_list() {
    const int c = skip_space();
    if (c == ']') {
      eat();
      return;
    }
    // A comma here means that the record's fields are used up but more follows. The comma is
    // consumed to tell a mere trailing comma from an extra element.
    if (c == ',') {
      eat();
      if (skip_space() == ']') throw at_peek(kTrailingComma);
      throw at_peek(kTrailingCharacters);
    }
    if (c >= 0) throw at_peek(kTrailingCharacters);
    throw at_peek(kEofInList);
  }

  // After a completed member loop the next byte is already the brace. The other outcomes arise
  // when read_record calls this to place a fault, and it discards them.
  void end_object() {
    const int c = skip_space();
    if (c == '}') {
      eat();
      return;
    }
    if (c == ',') throw at_peek(kTrailingComma);
    if (c >= 0) throw at_peek(kTrailingCharacters);
    throw at_peek(kEofInObject);
  }

  void expect_colon() {
    const int c = skip_space();
    if (c == ':') {
      eat();
      return;
    }
    if (c >= 0) throw at_peek(kExpectedColon);
    throw at_peek(kEofInObject);
  }

  // Takes the letters after the first one, which the caller has consumed. It does not look beyond
  // them: in "nullx" the x is left for whatever checks the next comma or bracket.
  void expect_ident(std::string_view rest) {
    for (const char expected : rest) {
      const int c = next();
      if (c < 0) throw here(kEofInValue);
      // The mismatching byte has been consumed, so the column points at it: "nulx" is refused at
      // column 4.
      if (c != static_cast<unsigned char>(expected)) throw here(kExpectedIdent);
    }
  }

  // The value at the current byte is of the wrong kind for `expected`: reads
  // a scalar to describe it and refuses.
  Fault wrong_type(const std::string& expected) {
    std::string found;
    const int c = peek_or_null();
    // Needed by the number cases, which must know where the text begins, sign included.
    const size_t start = pos_;
    switch (c) {
      case 'n':
        eat();
        expect_ident("ull");
        found = "null";
        break;
      case 't':
        eat();
        expect_ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        expect_ident("alse");
        found = "boolean `false`";
        break;
      case '-':
        eat();
        found = read_integer(false, start).unexpected();
        break;
      case '"':
        eat();
        found = "string " + quoted_for_message(read_string());
        break;
      case '[':
        // Containers are named without being consumed, so the reported position is that of the
        // last byte before the bracket.
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (c >= '0' && c <= '9') {
          found = read_integer(true, start).unexpected();
          break;
        }
        // No JSON value begins with this byte, so it is a syntax refusal and the expected type is
        // not mentioned.
        return at_peek(kExpectedValue);
    }
    // Returned, not thrown: the caller throws it. Scalars have been consumed by now, so the
    // position is their last byte.
    return here("invalid type: " + found + ", expected " + expected);
  }

  // ---- numbers

  // Reads the digits of a number whose sign (if any) has been consumed;
  // `start` is where its text begins, sign included.
  Number read_integer(bool positive, size_t start) {
    const int c = next();
    if (c < 0) throw here(kEofInValue);
    if (c == '0') {
      // A zero may not be followed by another digit: 0 and 0.5 are read, 01 is refused.
      const int d = peek_or_null();
      if (d >= '0' && d <= '9') throw at_peek(kInvalidNumber);
      return read_number_tail(positive, 0, start);
    }
    if (c < '1' || c > '9') throw here(kInvalidNumber);
    uint64_t significand = static_cast<uint64_t>(c - '0');
    for (;;) {
      const int d = peek_or_null();
      if (d < '0' || d > '9') return read_number_tail(positive, significand, start);
      const auto digit = static_cast<uint64_t>(d - '0');
      // Tests before multiplying, as the product could wrap around. With 1844674407370955161 read
      // so far, a digit 5 still fits and gives UINT64_MAX, while a digit 6 makes the limit
      // 1844674407370955160 and goes to floating point.
      if (significand > (UINT64_MAX - digit) / 10) {
        // Too large for 64 bits: the rest is read as a floating-point value.
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        // The partial significand is dropped without loss, because the value is converted again
        // from the text at `start`.
        return read_float_tail(start);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // Decides the kind once the integer digits are read; `significand` is the magnitude without its
  // sign.
  Number read_number_tail(bool positive, uint64_t significand, size_t start) {
    const int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') return read_float_tail(start);
    Number n;
    if (positive) {
      n.kind = Number::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and values below the 64-bit signed range are floating-point values.
    if (significand == 0 || significand > static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Float;
      // Negating after the conversion gives -0.0 for "-0", which an integer could not express.
      n.f = -static_cast<double>(significand);
      return n;
    }
    n.kind = Number::Signed;
    // The lowest value has no positive counterpart in 64 bits, so it is named directly.
    // -9223372036854775808 is still Signed, while -9223372036854775809 has become a Float above.
    n.i =
        significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
    return n;
  }

  // Fraction and exponent, then the value of the whole text from `start`.
  Number read_float_tail(size_t start) {
    if (peek_or_null() == '.') {
      eat();
      // At least one digit must follow the point, so "1." and "1.e5" are refused.
      bool any = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        any = true;
      }
      if (!any) throw at_peek(at_end() ? kEofInValue : kInvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      // The exponent too needs a digit after its optional sign: "1e+" at the end of the input is
      // an unexpected end, "1ex" an invalid number.
      const int c = next();
      if (c < 0) throw here(kEofInValue);
      if (c < '0' || c > '9') throw here(kInvalidNumber);
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
    // Copied because strtod needs a terminating zero, which a view into the document does not
    // have.
    const std::string text(in_.substr(start, pos_ - start));
    Number n;
    n.kind = Number::Float;
    n.f = std::strtod(text.c_str(), nullptr);
    // A magnitude beyond the range of a double, such as 1e400, comes back as infinity and is
    // refused.
    if (std::isinf(n.f)) throw here(kNumberOutOfRange);
    return n;
  }

  // ---- strings

  // Reads a string whose opening quotation mark has been consumed, resolving
  // the escapes; the result must be valid UTF-8.
  std::string read_string() {
    std::string out;
    for (;;) {
      // Ordinary bytes are copied in runs, each ending at a quotation mark, a backslash, a control
      // character or the end of the input.
      const size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (at_end()) throw here(kEofInString);
      const char c = in_[pos_];
      ++pos_;
      if (c == '"') {
        // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
        if (!sync::is_valid_utf8(out)) throw here(kInvalidCodePoint);
        // The check above covers the assembled text, raw bytes and resolved escapes together, so
        // no invalid text reaches a record or a message.
        return out;
      }
      // Raw control characters must be written as escapes. The byte has been consumed, so the
      // column includes it.
      if (c != '\\') throw here(kControlInString);
      read_escape(out);
    }
  }

  // The backslash has been consumed by read_string; this reads the rest of the escape and appends
  // its result.
  void read_escape(std::string& out) {
    const int c = next();
    switch (c) {
      case -1:
        throw here(kEofInString);
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        throw here(kInvalidEscape);
    }
    uint32_t n = read_hex4();
    // A trailing surrogate cannot come first; encoding it alone would give invalid UTF-8.
    if (n >= 0xDC00 && n <= 0xDFFF) throw here(kLoneSurrogate);
    // Outside the surrogate range one escape is a whole character.
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (at_end()) throw here(kEofInString);
    if (next() != '\\') throw here(kEndOfHexEscape);
    if (at_end()) throw here(kEofInString);
    if (next() != 'u') throw here(kEndOfHexEscape);
    const uint32_t low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw here(kLoneSurrogate);
    push_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00));
  }

  uint32_t read_hex4() {
    // The cursor never passes the end, so the subtraction cannot wrap. Moving to the end before
    // refusing puts the reported position at the end of the input.
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      throw here(kEofInString);
    }
    uint32_t v = 0;
    // A bad digit is remembered, not refused at once, so all four bytes are consumed and the
    // column falls on the fourth.
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char h = in_[pos_ + k];
      // Makes room for the next hex digit, highest first: "00e9" gives 0xE9.
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<uint32_t>(h - 'A' + 10);
      else
        ok = false;
    }
    pos_ += 4;
    if (!ok) throw here(kInvalidEscape);
    return v;
  }

  // Skips a string whose opening quotation mark has been consumed, checking
  // its escapes but not its contents.
  void skip_string() {
    for (;;) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) throw here(kEofInString);
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      // Unlike in read_string, the control character is not consumed yet, so the column is that of
      // the byte before it.
      if (c != '\\') throw here(kControlInString);
      ++pos_;
      const int e = next();
      switch (e) {
        case -1:
          throw here(kEofInString);
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          // Called for its check of the four digits; the value is not needed.
          read_hex4();
          break;
        default:
          throw here(kInvalidEscape);
      }
    }
  }

  // ---- skipping a value of a key that names no field

  void skip_number() {
    // Takes the first digit; a minus sign has been consumed by the caller. The form is checked but
    // no value computed, so 1e400 is accepted under an unknown key.
    const int c = next();
    if (c == '0') {
      const int d = peek_or_null();
      if (d >= '0' && d <= '9') throw at_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      throw here(kInvalidNumber);
    }
    if (peek_or_null() == '.') {
      eat();
      bool any = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        any = true;
      }
      if (!any) throw at_peek(kInvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      const int d = next();
      // The end of the input gives -1, which fails this test too and is reported as an invalid
      // number.
      if (d < '0' || d > '9') throw here(kInvalidNumber);
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
  }

  // Any well-formed JSON value, nested to any depth (an explicit stack, no
  // recursion).
  void skip_value() {
    // Holds the opening brackets of the containers around the current position, innermost last.
    // Depth costs memory on the heap and not call stack.
    std::vector<char> open;
    for (;;) {
      const int c = skip_space();
      if (c < 0) throw at_peek(kEofInValue);
      // Stays 0 for a scalar; otherwise it is the bracket of the container just opened.
      char frame = 0;
      switch (c) {
        case 'n':
          eat();
          expect_ident("ull");
          break;
        case 't':
          eat();
          expect_ident("rue");
          break;
        case 'f':
          eat();
          expect_ident("alse");
          break;
        case '-':
          eat();
          skip_number();
          break;
        case '"':
          eat();
          skip_string();
          break;
        case '[':
        case '{':
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (c >= '0' && c <= '9') {
            skip_number();
            break;
          }
          throw at_peek(kExpectedValue);
      }
      // True once a value has been completed, when a comma or the closing bracket must follow;
      // false just after an opening bracket, where a first value or an immediate close is due.
      bool accept_comma;
      if (frame != 0) {
        accept_comma = false;
      } else {
        // A scalar with nothing open was the whole value. Otherwise its container is taken off the
        // stack, to be closed below or put back.
        if (open.empty()) return;
        frame = open.back();
        open.pop_back();
        accept_comma = true;
      }
      // Close every container that ends here; stop at a comma or a new value.
      for (;;) {
        const int d = skip_space();
        if (d == ',' && accept_comma) {
          // After this comma another value or key is required, so [1,] is refused above as
          // "expected value" and {"a":1,} below as a key that is not a string.
          eat();
          break;
        }
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          eat();
          // In {"a":[1,2]} the ] closes the list and takes { off the stack as the current
          // container; the } then finds the stack empty and ends the skip.
          if (open.empty()) return;
          frame = open.back();
          open.pop_back();
          accept_comma = true;
          continue;
        }
        if (d >= 0) {
          if (accept_comma) throw at_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
          // First element or key of a container just opened; it is left unread for the code that
          // handles it.
          break;
        }
        throw at_peek(frame == '[' ? kEofInList : kEofInObject);
      }
      // In an object the key and its colon come before the next value. Keys here are not compared,
      // so duplicates inside a skipped object pass.
      if (frame == '{') {
        const int k = skip_space();
        if (k == '"') {
          eat();
        } else if (k >= 0) {
          throw at_peek(kKeyMustBeString);
        } else {
          throw at_peek(kEofInObject);
        }
        skip_string();
        expect_colon();
      }
      // The container stays open while its next value is read, so it goes back on the stack.
      open.push_back(frame);
    }
  }

  // A view, not a copy: the document must outlive the reader.
  std::string_view in_;
  // Index of the next unread byte and equally the number of bytes consumed, which is why here()
  // can pass it straight to fault_at.
  size_t pos_ = 0;
};

// ---- the five records

constexpr Field<AssetEntry> kAssetFields[] = {
    {"id", false, [](Reader& r, AssetEntry& a) { a.id = r.read_text(); }},
    {"path", false, [](Reader& r, AssetEntry& a) { a.path = r.read_text(); }},
    {"url", false, [](Reader& r, AssetEntry& a) { a.url = r.read_text(); }},
    {"bytes", false, [](Reader& r, AssetEntry& a) { a.bytes = r.read_count(); }},
    {"sha256", false, [](Reader& r, AssetEntry& a) { a.sha256 = r.read_text(); }},
};
// Has to be defined before the bundle fields, whose `assets` entry reads a list of this shape.
constexpr RecordShape<AssetEntry> kAssetRecord{"AssetEntry", kAssetFields};

// Just the viewer and manifest addresses may be absent or null. Moving an entry of this table
// changes the meaning of bundles written as arrays.
constexpr Field<BundleSection> kBundleFields[] = {
    {"version", false, [](Reader& r, BundleSection& b) { b.version = r.read_text(); }},
    {"base_url", false, [](Reader& r, BundleSection& b) { b.base_url = r.read_text(); }},
    {"viewer_url", true, [](Reader& r, BundleSection& b) { b.viewer_url = r.read_optional_text(); }},
    {"manifest_url", true, [](Reader& r, BundleSection& b) { b.manifest_url = r.read_optional_text(); }},
    {"total_bytes", false, [](Reader& r, BundleSection& b) { b.total_bytes = r.read_count(); }},
    {"bundle_sha256", false, [](Reader& r, BundleSection& b) { b.bundle_sha256 = r.read_text(); }},
    {"assets", false, [](Reader& r, BundleSection& b) { b.assets = r.read_list(kAssetRecord); }},
};
constexpr RecordShape<BundleSection> kBundleRecord{"BundleSection", kBundleFields};

// The three dmg entries are optional independently of each other: a package with a dmg_url but no
// dmg_sha256 is still read.
constexpr Field<MacPackage> kMacFields[] = {
    {"name", false, [](Reader& r, MacPackage& p) { p.name = r.read_text(); }},
    {"version", false, [](Reader& r, MacPackage& p) { p.version = r.read_text(); }},
    {"arch", false, [](Reader& r, MacPackage& p) { p.arch = r.read_text(); }},
    {"filename", false, [](Reader& r, MacPackage& p) { p.filename = r.read_text(); }},
    {"url", false, [](Reader& r, MacPackage& p) { p.url = r.read_text(); }},
    {"dmg_url", true, [](Reader& r, MacPackage& p) { p.dmg_url = r.read_optional_text(); }},
    {"dmg_bytes", true, [](Reader& r, MacPackage& p) { p.dmg_bytes = r.read_optional_count(); }},
    {"dmg_sha256", true, [](Reader& r, MacPackage& p) { p.dmg_sha256 = r.read_optional_text(); }},
    {"bytes", false, [](Reader& r, MacPackage& p) { p.bytes = r.read_count(); }},
    {"sha256", false, [](Reader& r, MacPackage& p) { p.sha256 = r.read_text(); }},
    {"engine", false, [](Reader& r, MacPackage& p) { p.engine = r.read_text(); }},
    {"auto_sync_interval_s", false,
     [](Reader& r, MacPackage& p) { p.auto_sync_interval_s = r.read_count(); }},
    {"min_macos", false, [](Reader& r, MacPackage& p) { p.min_macos = r.read_text(); }},
};
constexpr RecordShape<MacPackage> kMacRecord{"MacPackage", kMacFields};

// Every field is required here; the optional flag and the reader have to agree, since a plain
// reader refuses null.
constexpr Field<PcPackage> kPcFields[] = {
    {"name", false, [](Reader& r, PcPackage& p) { p.name = r.read_text(); }},
    {"version", false, [](Reader& r, PcPackage& p) { p.version = r.read_text(); }},
    {"arch", false, [](Reader& r, PcPackage& p) { p.arch = r.read_text(); }},
    {"filename", false, [](Reader& r, PcPackage& p) { p.filename = r.read_text(); }},
    {"url", false, [](Reader& r, PcPackage& p) { p.url = r.read_text(); }},
    {"bytes", false, [](Reader& r, PcPackage& p) { p.bytes = r.read_count(); }},
    {"sha256", false, [](Reader& r, PcPackage& p) { p.sha256 = r.read_text(); }},
    {"files_count", false, [](Reader& r, PcPackage& p) { p.files_count = r.read_count(); }},
    {"engine", false, [](Reader& r, PcPackage& p) { p.engine = r.read_text(); }},
};
constexpr RecordShape<PcPackage> kPcRecord{"PcPackage", kPcFields};

// The five bundle sections share one shape, and `avatars` and `hd_mac` may be absent. A new field
// that older documents lack must be marked optional, or those documents are refused.
constexpr Field<K27Manifest> kManifestFields[] = {
    {"schema", false, [](Reader& r, K27Manifest& m) { m.schema = r.read_text(); }},
    {"version", false, [](Reader& r, K27Manifest& m) { m.version = r.read_text(); }},
    {"yacht", false, [](Reader& r, K27Manifest& m) { m.yacht = r.read_text(); }},
    {"updated_at", false, [](Reader& r, K27Manifest& m) { m.updated_at = r.read_date_time(); }},
    {"manifest_url", false, [](Reader& r, K27Manifest& m) { m.manifest_url = r.read_text(); }},
    {"mac", false, [](Reader& r, K27Manifest& m) { m.mac = r.read_record(kMacRecord); }},
    {"pc", false, [](Reader& r, K27Manifest& m) { m.pc = r.read_record(kPcRecord); }},
    {"web", false, [](Reader& r, K27Manifest& m) { m.web = r.read_record(kBundleRecord); }},
    {"mobile", false, [](Reader& r, K27Manifest& m) { m.mobile = r.read_record(kBundleRecord); }},
    {"viewer", false, [](Reader& r, K27Manifest& m) { m.viewer = r.read_record(kBundleRecord); }},
    {"avatars", true, [](Reader& r, K27Manifest& m) { m.avatars = r.read_optional_record(kBundleRecord); }},
    {"hd_mac", true, [](Reader& r, K27Manifest& m) { m.hd_mac = r.read_optional_record(kBundleRecord); }},
};
constexpr RecordShape<K27Manifest> kManifestRecord{"K27Manifest", kManifestFields};

}  // namespace

// Faults are thrown inside the reader and turned into a failed Result here, so callers see no
// Fault. The checks cover form and types; rules on the contents, such as the model code, are left
// to the caller.
Result<K27Manifest> parse_manifest(std::string_view bytes) {
  Reader reader(bytes);
  try {
    K27Manifest m = reader.read_record(kManifestRecord);
    // Without this, text after the closing bracket of the record would go unnoticed.
    reader.finish();
    return m;
  } catch (const Fault& f) {
    return fail(f.text());
  }
}

}  // namespace tiv_k27_core::manifest
