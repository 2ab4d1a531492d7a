// How a browser reads a URL reference velk sends it (a scope in
// `Service-Worker-Allowed`, a redirect's `Location`): the URL parser of the
// WHATWG URL standard, which every browser follows, for an http base URL.
// The checks that hold such a value to a path ask this reading, never the
// text as written: a browser drops tabs and line breaks anywhere, reads "\"
// as "/" and "%2e" as ".", and resolves dot segments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::protocol::browser_url {

// `text` as a browser's URL parser starts from it: without the C0 controls
// and spaces at both ends, and without every tab, CR and LF.
std::string as_parsed(std::string_view text);

// Whether a path segment is one a browser resolves as "." or ".." ("%2e" in
// either case counts as a dot).
bool is_dot_segment(std::string_view segment);

// The path a browser resolves `reference` (read as `as_parsed`) to against
// an http URL of the same origin whose path is `base_path` (absolute): "\"
// read as "/", query and fragment cut, a relative path merged with the
// base's directory (an empty one is the base's path), and "." and ".."
// segments resolved. A reference that begins with the base's scheme
// ("http:", in any case) and names no authority is relative too, as a
// browser reads it ("http:/x" is "/x", "http:x" is "x"). None when the
// reference names another scheme or an authority ("https:x", "javascript:",
// "http://host", "//host", "http:\\host"): which origin that is, is not the
// base's to know.
std::optional<std::string> resolve_path(std::string_view reference, std::string_view base_path);

// A key segment a browser would resolve away ("." and ".." as written or as
// "%2E") is named in a link under velk's browser view escaped once more than
// a key needs: "." as "%2E" before the link's own percent-encoding (so
// "%252E" on the wire), and so is a segment that already reads as such an
// escaped one ("%2E" as "%252E"); the view undoes one level. `escape_dots`
// is that escape ("%" as "%25", "." as "%2E"); `dot_escape_level` how many
// times a (decoded) segment is "." or ".." so escaped: 0 for the plain
// forms, -1 for any other text.
std::string escape_dots(std::string_view text);
int dot_escape_level(std::string segment);

}  // namespace velk::protocol::browser_url
