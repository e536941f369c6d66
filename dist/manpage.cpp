// zindrel-manpage: writes the manual pages from MANUAL.md.
//
//   zindrel-manpage MANUAL.md OUT_DIR VERSION DATE
//
// MANUAL.md holds the pages one after the other, each opened by a heading
// "# name(section) -- summary". Within a page it reads this much Markdown:
//   "## TITLE"              a section (.SH); "### Title" a subsection (.SS)
//   paragraphs              lines joined; a line ending in "\" breaks there
//   "- **term**: text"      a list item opened by bold, italic or code and ": "
//                           becomes a tagged paragraph (.TP) with that term;
//                           any other "- text" is a bullet; an item goes on
//                           over the lines indented below it
//   "| a | b |" rows        a table (tbl); the row after the first is the
//                           "|---|" rule, and the first row is the heading
//   "```" ... "```"         a literal block
//   **bold**, `code`        bold; *italic* italic
// Any other UTF-8 character than those in UNICODE_TO_ROFF is refused, so
// that the pages read the same on every terminal. Each page is written as
// OUT_DIR/name.section.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Replacement {
  const char* utf8;
  const char* roff;
};

inline constexpr Replacement UNICODE_TO_ROFF[] = {
    {"\xC3\x97", "\\(mu"},     // multiplication sign
    {"\xE2\x80\x93", "\\(en"}, // en dash
    {"\xE2\x80\x94", "\\(em"}, // em dash
    {"\xE2\x80\xA6", "..."},   // ellipsis
};

struct Page {
  std::string name;    // "zindrel"
  std::string section; // "6"
  std::string summary;
  std::vector<std::string> lines; // the Markdown below the page's heading
};

[[noreturn]] void fail(const std::string& where, const std::string& reason) {
  std::cerr << "zindrel-manpage: " << where << ": " << reason << "\n";
  std::exit(1);
}

// Plain text for roff: backslashes escaped, the few known characters
// replaced, every other non-ASCII character refused.
std::string plain(const std::string& text, const std::string& where, bool minus_signs) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && minus_signs) {
      out += "\\-";
    } else if (c >= 0x80) {
      bool known = false;
      for (const Replacement& r : UNICODE_TO_ROFF) {
        const std::string utf8 = r.utf8;
        if (text.compare(i, utf8.size(), utf8) == 0) {
          out += r.roff;
          i += utf8.size() - 1;
          known = true;
          break;
        }
      }
      if (!known) {
        fail(where, "a character that the pages do not carry: " + text.substr(i, 4));
      }
    } else if (c < 0x20 && c != '\t') {
      fail(where, "a control character");
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Inline markup to roff fonts. Inside bold and code every "-" is a minus
// sign (options are typed), elsewhere a hyphen.
std::string inline_text(const std::string& text, const std::string& where) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    std::string open, font;
    if (text.compare(i, 2, "**") == 0) {
      open = "**", font = "\\fB";
    } else if (text[i] == '`') {
      open = "`", font = "\\fB";
    } else if (text[i] == '*' && i + 1 < text.size() && text[i + 1] != ' ') {
      open = "*", font = "\\fI";
    }
    if (open.empty()) {
      size_t next = text.find_first_of("*`", i + 1);
      if (next == std::string::npos) {
        next = text.size();
      }
      out += plain(text.substr(i, next - i), where, false);
      i = next;
      continue;
    }
    const size_t close = text.find(open, i + open.size());
    if (close == std::string::npos) {
      fail(where, "an unclosed " + open);
    }
    const std::string inner = text.substr(i + open.size(), close - i - open.size());
    out += font + plain(inner, where, open != "*") + "\\fR";
    i = close + open.size();
  }
  return out;
}

// A line of roff text: one starting with "." or "'" would be a request.
std::string text_line(const std::string& roff) {
  if (!roff.empty() && (roff[0] == '.' || roff[0] == '\'')) {
    return "\\&" + roff;
  }
  return roff;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) {
    return "";
  }
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> table_cells(const std::string& row) {
  std::string inner = trim(row);
  inner = inner.substr(1, inner.size() - (inner.back() == '|' ? 2 : 1));
  std::vector<std::string> cells;
  std::stringstream stream(inner);
  std::string cell;
  while (std::getline(stream, cell, '|')) {
    cells.push_back(trim(cell));
  }
  return cells;
}

// Paragraph text, its "\" line breaks kept as .br.
void write_paragraph(std::ostream& out, const std::vector<std::string>& lines, const std::string& where) {
  std::string joined;
  for (const std::string& line : lines) {
    std::string t = trim(line);
    const bool breaks = !t.empty() && t.back() == '\\';
    if (breaks) {
      t.pop_back();
    }
    joined += (joined.empty() || joined.back() == '\n' ? "" : " ") + trim(t);
    if (breaks) {
      joined += "\n";
    }
  }
  std::stringstream parts(joined);
  std::string part;
  bool first = true;
  while (std::getline(parts, part)) {
    if (!first) {
      out << ".br\n";
    }
    out << text_line(inline_text(part, where)) << "\n";
    first = false;
  }
}

void write_page(const Page& page, const std::string& path, const std::string& version, const std::string& date) {
  std::ostringstream body;
  bool tables = false;
  const std::vector<std::string>& lines = page.lines;
  size_t i = 0;
  auto where = [&](size_t n) { return page.name + "(" + page.section + ") line " + std::to_string(n + 1); };
  while (i < lines.size()) {
    const std::string line = lines[i];
    const std::string t = trim(line);
    if (t.empty()) {
      ++i;
    } else if (line.rfind("### ", 0) == 0) {
      body << ".SS " << inline_text(line.substr(4), where(i)) << "\n";
      ++i;
    } else if (line.rfind("## ", 0) == 0) {
      body << ".SH " << inline_text(line.substr(3), where(i)) << "\n";
      ++i;
    } else if (t.rfind("```", 0) == 0) {
      const size_t start = i++;
      body << ".PP\n.RS 4\n.nf\n";
      while (i < lines.size() && trim(lines[i]).rfind("```", 0) != 0) {
        body << text_line(plain(lines[i], where(i), false)) << "\n";
        ++i;
      }
      if (i == lines.size()) {
        fail(where(start), "an unclosed literal block");
      }
      body << ".fi\n.RE\n";
      ++i;
    } else if (t[0] == '|') {
      std::vector<std::vector<std::string>> rows;
      const size_t start = i;
      while (i < lines.size() && !trim(lines[i]).empty() && trim(lines[i])[0] == '|') {
        rows.push_back(table_cells(lines[i]));
        ++i;
      }
      if (rows.size() < 2 || rows[1].empty() || rows[1][0].find("---") == std::string::npos) {
        fail(where(start), "a table needs a heading row and a |---| rule");
      }
      const size_t columns = rows[0].size();
      tables = true;
      body << ".PP\n.TS\ntab(|);\n";
      for (size_t c = 0; c < columns; ++c) {
        body << (c ? " " : "") << "lB";
      }
      body << "\n";
      for (size_t c = 0; c < columns; ++c) {
        body << (c ? " " : "") << (c + 1 == columns ? "lx" : "l");
      }
      body << ".\n";
      for (size_t r = 0; r < rows.size(); ++r) {
        if (r == 1) {
          continue;
        }
        if (rows[r].size() != columns) {
          fail(where(start + r), "a table row with another number of cells");
        }
        for (size_t c = 0; c < columns; ++c) {
          const std::string cell = inline_text(rows[r][c], where(start + r));
          if (c + 1 == columns && c != 0) {
            body << "|T{\n" << text_line(cell) << "\nT}"; // a text block wraps
          } else {
            body << (c ? "|" : "") << (c == 0 ? text_line(cell) : cell);
          }
        }
        body << "\n";
      }
      body << ".TE\n";
    } else if (t.rfind("- ", 0) == 0) {
      std::vector<std::string> item = {t.substr(2)};
      ++i;
      while (i < lines.size() && lines[i].rfind("  ", 0) == 0 && !trim(lines[i]).empty()) {
        item.push_back(lines[i]);
        ++i;
      }
      const std::string& head = item[0];
      const size_t colon = head.find(": ");
      if ((head[0] == '*' || head[0] == '`') && colon != std::string::npos) {
        body << ".TP\n" << text_line(inline_text(head.substr(0, colon), where(i))) << "\n";
        item[0] = head.substr(colon + 2);
      } else {
        body << ".IP \\(bu 2\n";
      }
      write_paragraph(body, item, where(i));
    } else {
      std::vector<std::string> paragraph;
      while (i < lines.size() && !trim(lines[i]).empty() && lines[i][0] != '#' && trim(lines[i])[0] != '|' &&
             trim(lines[i]).rfind("- ", 0) != 0 && trim(lines[i]).rfind("```", 0) != 0) {
        paragraph.push_back(lines[i]);
        ++i;
      }
      body << ".PP\n";
      write_paragraph(body, paragraph, where(i));
    }
  }

  std::string upper;
  for (char c : page.name) {
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  std::ofstream out(path, std::ios::binary);
  if (tables) {
    out << "'\\\" t\n";
  }
  out << ".\\\" Made by zindrel-manpage from MANUAL.md; edit that file instead.\n";
  out << ".TH " << plain(upper, path, true) << " " << page.section << " " << date << " \"Zindrel " << version
      << "\" \"Games Manual\"\n";
  out << ".SH NAME\n" << plain(page.name, path, true) << " \\- " << inline_text(page.summary, path) << "\n";
  out << body.str();
  if (!out.good()) {
    fail(path, "cannot write it");
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: zindrel-manpage MANUAL.md OUT_DIR VERSION DATE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fail(argv[1], "cannot read it");
  }
  std::vector<Page> pages;
  std::string line;
  bool in_literal = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (trim(line).rfind("```", 0) == 0) {
      in_literal = !in_literal;
    }
    if (!in_literal && line.rfind("# ", 0) == 0) {
      // "# name(section) -- summary"
      const size_t open = line.find('('), close = line.find(')'), dash = line.find(" -- ");
      if (open == std::string::npos || close == std::string::npos || dash == std::string::npos || close < open ||
          dash < close) {
        fail(argv[1], "a page heading is \"# name(section) -- summary\", not \"" + line + "\"");
      }
      Page page;
      page.name = line.substr(2, open - 2);
      page.section = line.substr(open + 1, close - open - 1);
      page.summary = line.substr(dash + 4);
      pages.push_back(page);
    } else if (!pages.empty()) {
      pages.back().lines.push_back(line);
    } else if (!trim(line).empty()) {
      fail(argv[1], "text before the first page heading");
    }
  }
  if (pages.empty()) {
    fail(argv[1], "no page heading");
  }
  for (const Page& page : pages) {
    write_page(page, std::string(argv[2]) + "/" + page.name + "." + page.section, argv[3], argv[4]);
  }
  return 0;
}
