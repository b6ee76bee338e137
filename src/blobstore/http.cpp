/*
 * Keeps header fields as a list in order of first use. set and add search it before appending, so
 * a name that differs only in ASCII letter case joins the existing field, and get and remove match
 * names the same way. A separate helper words the note about body bytes left out.
 */
#include "blobstore/http.h"

#include <algorithm>

#include <fmt/format.h>

namespace fendrel::blobstore {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  for (Field& f : fields_) {
    if (same_name(f.name, name)) {
      // Earlier values go, but the field keeps its place and the spelling it was first stored
      // with.
      f.values.assign(1, std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Headers::add(std::string_view name, std::string value) {
  for (Field& f : fields_) {
    if (same_name(f.name, name)) {
      f.values.push_back(std::move(value));
      return;
    }
  }
  fields_.push_back(Field{std::string(name), {std::move(value)}});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    // The view points into the stored string, so it must not outlive that value.
    if (same_name(f.name, name) && !f.values.empty()) return std::string_view(f.values.front());
  }
  return std::nullopt;
}

std::string body_left_out_line(const Response& response) {
  if (response.body_left_out == 0) return {};
  return fmt::format("[{}{} more bytes of the body left out]\n", response.body_left_out_is_lower_bound ? "at least " : "",
                     response.body_left_out);
}

}  // namespace fendrel::blobstore
