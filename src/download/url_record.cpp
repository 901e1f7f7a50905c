#include "download/url_record.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace kp {
namespace {

using Json = nlohmann::json;

// Reads the record as a stream of SAX events, so a repeated member is seen (a DOM would keep
// only one of them) and nothing but the three texts is ever stored.
class UrlRecordReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<Url> result() const {
    if (!complete_) return std::nullopt;
    return Url{*values_[0], *values_[1], *values_[2]};
  }

  bool null() override { return other_value(); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool binary(binary_t&) override { return other_value(); }

  bool string(string_t& value) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && member_ >= 0) values_[static_cast<std::size_t>(member_)] = std::move(value);
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;  // inside a skipped member
    member_ = member_index(name);
    // A second occurrence of one of the three is refused, whatever its value.
    return member_ < 0 || !values_[static_cast<std::size_t>(member_)].has_value();
  }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ > 0) return true;
    complete_ = values_[0] && values_[1] && values_[2];
    return complete_;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static int member_index(std::string_view name) {
    if (name == "windows") return 0;
    if (name == "macIntel") return 1;
    if (name == "macM1") return 2;
    return -1;
  }

  // A value other than a string: refused for the three members and at the top.
  bool other_value() const { return depth_ > 1 || (depth_ == 1 && member_ < 0); }

  bool open() {
    if (depth_ == 1 && member_ >= 0) return false;  // an object or array for one of the three
    ++depth_;
    return true;
  }

  int depth_ = 0;
  int member_ = -1;  // the member whose value comes next, at depth 1
  std::array<std::optional<std::string>, 3> values_;
  bool complete_ = false;
};

}  // namespace

std::optional<Url> parse_url_record(std::string_view text) {
  if (text.size() > max_url_record_bytes) return std::nullopt;
  UrlRecordReader reader;
  // strict: only white space may follow the object.
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  return reader.result();
}

}  // namespace kp
