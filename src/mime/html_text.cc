#include "mime/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace brivel {

namespace {

std::string_view Name(const xmlNode* node) {
  return node->name ? std::string_view(reinterpret_cast<const char*>(node->name)) : std::string_view();
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (name == n) return true;
  }
  return false;
}

bool Dropped(std::string_view name) { return OneOf(name, {"head", "script", "style", "template", "title", "noscript"}); }
bool Paragraph(std::string_view name) {
  return OneOf(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "table", "ul", "ol", "dl", "hr"});
}
bool Block(std::string_view name) {
  return OneOf(name, {"div", "tr", "li", "dt", "dd", "section", "article", "header", "footer", "nav", "form",
                      "address", "center", "figure", "figcaption", "main", "aside", "fieldset", "caption",
                      "tbody", "thead", "tfoot"});
}

std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

// Collects text with its line breaks: breaks asked for are held until text follows, so that
// nested blocks give one break and the text neither starts nor ends with empty lines.
class TextOut {
 public:
  void Text(std::string_view text, bool pre) {
    for (char c : text) {
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (pre) {
        if (c == '\r') continue;
        if (c == '\n') {
          if (out_.empty()) continue;  // the text never starts with an empty line
          Flush();
          out_ += '\n';
          at_line_start_ = true;
          continue;
        }
        Flush();
        out_ += c;
        at_line_start_ = false;
        continue;
      }
      if (blank) {
        space_ = !at_line_start_ && breaks_ == 0;
        continue;
      }
      Flush();
      if (space_) out_ += ' ';
      space_ = false;
      out_ += c;
      at_line_start_ = false;
    }
  }
  void Break(int lines) {
    space_ = false;
    if (out_.empty()) return;
    breaks_ = std::max(breaks_, lines);
  }
  // One more line end, as <br> asks: two in a row leave an empty line.
  void LineEnd() {
    space_ = false;
    if (out_.empty()) return;
    breaks_ = std::min(breaks_ + 1, 3);
  }
  // A word of the program's own (a list marker, a link target): a blank before it unless it
  // starts a line, and one after it when `blank_after`.
  void Word(std::string_view word, bool blank_after) {
    Flush();
    if (!at_line_start_) out_ += ' ';
    out_ += word;
    at_line_start_ = false;
    space_ = blank_after;
  }
  std::string Finish() {
    if (!out_.empty()) out_ += '\n';
    return std::move(out_);
  }
  size_t Size() const { return out_.size(); }
  std::string_view Since(size_t at) const { return std::string_view(out_).substr(at); }

 private:
  void Flush() {
    if (breaks_ == 0) return;
    // Breaks already written (a line end from <pre>) count.
    int have = 0;
    for (size_t i = out_.size(); i > 0 && out_[i - 1] == '\n' && have < 2; --i) ++have;
    for (int i = have; i < breaks_; ++i) out_ += '\n';  // a paragraph break is one empty line
    breaks_ = 0;
    at_line_start_ = true;
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
  bool at_line_start_ = true;
};

struct Frame {
  const xmlNode* node;
  bool entered;
  size_t text_at;  // where the element's text began (for links)
  int item;        // the next number of an ordered list
};

// What an element adds to the text where it begins and where it ends; the open lists and <pre>
// elements around the walk's place.
struct Walk {
  TextOut out;
  std::vector<int> lists;  // per open list: 0 for <ul>, the next number for <ol>
  int pre = 0;

  void Enter(const xmlNode* node, std::string_view name) {
    if (name == "br") out.LineEnd();
    if (Paragraph(name)) out.Break(2);
    else if (Block(name)) out.Break(1);
    if (name == "pre") ++pre;
    if (name == "ul") lists.push_back(0);
    if (name == "ol") lists.push_back(1);
    if (name == "li") {
      if (!lists.empty() && lists.back() > 0) {
        out.Word(std::to_string(lists.back()++) + ".", true);
      } else {
        out.Word("*", true);
      }
  }
  if (name == "hr") out.Word("----", false);
  if (name == "td" || name == "th") out.Text(" ", false);
  if (name == "img") {
    const std::string alt = Attribute(node, "alt");
    if (!alt.empty()) out.Word("[" + alt + "]", true);
  }
  }

  void Leave(const Frame& frame) {
    const std::string_view name = Name(frame.node);
    if (name == "a") {
      const std::string href = Attribute(frame.node, "href");
      const std::string_view text = out.Since(frame.text_at);
      std::string_view target = href;
      if (target.starts_with("mailto:")) target.remove_prefix(7);
      if (!href.empty() && !href.starts_with("#") && !href.starts_with("javascript:") &&
          text.find(target) == std::string_view::npos) {
        out.Word("<" + href + ">", false);
      }
    } else if (name == "pre") {
      --pre;
    } else if (name == "ul" || name == "ol") {
      if (!lists.empty()) lists.pop_back();
  }
  if (Paragraph(name)) out.Break(2);
  else if (Block(name)) out.Break(1);
  }
};

}  // namespace

std::string HtmlToText(std::string_view html) {
  if (html.size() > static_cast<size_t>(INT_MAX)) html = html.substr(0, INT_MAX);
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                         HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE),
      xmlFreeDoc);
  if (!doc) return {};
  Walk walk;
  // Walked with a stack of its own: the depth of a hostile document costs no call stack.
  std::vector<Frame> stack;
  for (const xmlNode* child = doc->children; child; child = child->next) stack.push_back({child, false, 0, 0});
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const xmlNode* node = frame.node;
    if (frame.entered) {
      walk.Leave(frame);
      stack.pop_back();
      continue;
    }
    frame.entered = true;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) walk.out.Text(reinterpret_cast<const char*>(node->content), walk.pre > 0);
      stack.pop_back();
      continue;
    }
    if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE && node->type != XML_HTML_DOCUMENT_NODE) {
      stack.pop_back();
      continue;
    }
    const std::string_view name = Name(node);
    if (Dropped(name)) {
      stack.pop_back();
      continue;
    }
    walk.Enter(node, name);
    frame.text_at = walk.out.Size();
    const size_t at = stack.size();
    for (const xmlNode* child = node->children; child; child = child->next) stack.push_back({child, false, 0, 0});
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
  }
  return walk.out.Finish();
}

}  // namespace brivel
