#pragma once

#include <string>
#include <string_view>

namespace brivel {

// The plain text a person reads in an HTML document (UTF-8 in, UTF-8 out, lines ended by "\n"),
// read by libxml2's HTML parser, which takes any tag soup: block elements (paragraphs, headings,
// divisions, table rows, ...) begin and end lines, <br> ends one, list items get "* " (or their
// number in an ordered list), a link whose text is not its target reads "text <url>", entities
// are decoded, runs of blanks become one outside <pre>, and the head, scripts and styles are
// dropped. Any thread.
std::string HtmlToText(std::string_view html);

}  // namespace brivel
