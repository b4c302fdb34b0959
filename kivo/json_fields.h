#pragma once

// Reading members of corrin's answers leniently: a missing member or one of another type reads
// as empty, 0 or false, since an answer from an older or newer server may lack or add members.

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

namespace kivo::cli {

inline const boost::json::value* memberOf(const boost::json::value& v, const char* key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

inline std::string TextOf(const boost::json::value& v, const char* key) {
  auto* m = memberOf(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : "";
}

inline std::int64_t IntOf(const boost::json::value& v, const char* key) {
  auto* m = memberOf(v, key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<std::int64_t>(m->get_uint64());
  return 0;
}

inline bool BoolOf(const boost::json::value& v, const char* key) {
  auto* m = memberOf(v, key);
  return m && m->is_bool() && m->get_bool();
}

}  // namespace kivo::cli
