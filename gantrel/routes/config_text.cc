// Reading and rewriting the URL entries of the gateway configuration, one line at a time.

#include <re2/re2.h>

#include "gantrel/routes/routes.h"

namespace kivo::gantrel {
namespace {

// A URL entry: $config['<key>_url'] = '<value>';<rest>. Latin-1 so that every byte is one
// character: a comment with bytes that are not UTF-8 must not stop the line from matching.
const RE2& urlEntry() {
  static const RE2* const re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"re(^(\$config\['([a-zA-Z0-9_]+)_url'\]\s*=\s*)('[^']*')(;.*)$)re", options);
  }();
  return *re;
}

struct Entry {
  std::string_view left;  // up to and including the white space after "="
  std::string_view key;
  std::string_view value;  // without its quotes
  std::string_view rest;   // ";" and whatever follows
};

bool matchEntry(std::string_view line, Entry& entry) {
  re2::StringPiece left, key, quoted, rest;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), urlEntry(), &left, &key, &quoted,
                      &rest)) {
    return false;
  }
  entry.left = std::string_view(left.data(), left.size());
  entry.key = std::string_view(key.data(), key.size());
  entry.value = std::string_view(quoted.data() + 1, quoted.size() - 2);
  entry.rest = std::string_view(rest.data(), rest.size());
  return true;
}

// Calls fn for every line; the pieces between line feeds, the one after the last included.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  for (;;) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) {
      fn(text, true);
      return;
    }
    fn(text.substr(0, end), false);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

RouteValues parseRouteValues(std::string_view text) {
  RouteValues values;
  forEachLine(text, [&values](std::string_view line, bool) {
    Entry entry;
    if (matchEntry(line, entry)) values[std::string(entry.key)] = std::string(entry.value);
  });
  return values;
}

base::Result<std::string> patchConfig(std::string_view text,
                                      const std::vector<protocol::RouteOverride>& overrides,
                                      const RouteValues& defaults) {
  std::map<std::string_view, const protocol::RouteOverride*> byKey;
  for (const auto& o : overrides) byKey[o.key] = &o;
  // Every value refused before any text is built: a quote or backslash could end the PHP string
  // early and a line break would split the entry; either breaks the whole gateway.
  for (const auto& o : overrides) {
    if (!o.targetOcp && o.value.find_first_of("'\\\r\n") != std::string::npos) {
      return base::Fail("route " + o.key + ": value contains a quote, backslash or line break");
    }
  }

  std::string out;
  out.reserve(text.size());
  forEachLine(text, [&](std::string_view line, bool last) {
    Entry entry;
    auto it = byKey.end();
    if (matchEntry(line, entry)) it = byKey.find(entry.key);
    if (it == byKey.end()) {
      out += line;
    } else {
      std::string_view value = it->second->value;
      if (it->second->targetOcp) {
        auto def = defaults.find(std::string(entry.key));
        value = def != defaults.end() ? std::string_view(def->second) : entry.value;
      }
      out += entry.left;
      out += '\'';
      out += value;
      out += '\'';
      out += entry.rest;
    }
    if (!last) out += '\n';
  });
  return out;
}

}  // namespace kivo::gantrel
