// URL texts as the URL Standard's parser leaves them: which bytes of an
// absolute URL's path, query and fragment it percent-encodes, and a strict
// RFC 3986 parse that accepts what that parser accepts in those parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace tiv_k27_app::startup {

// `url` ("scheme://authority/path?query#fragment") as the URL Standard's
// parser writes it: ASCII tab and newline removed everywhere, C0 controls and
// spaces trimmed at both ends, bytes that are not UTF-8 read as U+FFFD, then
// percent-encoded as UTF-8: in the path the path percent-encode set, in the
// query the query percent-encode set (and "'" for the special schemes such
// as http), in the fragment the fragment percent-encode set. A "%" is never
// encoded, whatever follows it. The scheme and the authority are left as
// they stand.
std::string url_standard_text(std::string_view url);

// Parses `url` strictly (RFC 3986) after url_standard_text and after
// percent-encoding what that standard leaves in the path, query and fragment
// but RFC 3986 forbids there ("|", "^", "\", "[", "]", "{", "}", "`", a second
// "#", a "%" not followed by two hex digits). Decoding those escapes gives the
// same bytes back, so a form-decoded query reads as with the URL Standard.
// Nothing when the scheme or the authority does not parse.
std::optional<boost::urls::url> parse_url_leniently(std::string_view url);

}  // namespace tiv_k27_app::startup
