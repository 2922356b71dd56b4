/*
 * Drives the demo's terminal and builds the text shown on it. TerminalSession switches the
 * terminal to raw mode and back and writes the bytes; PictureArt turns a picture into coloured
 * rows through chafa; ComposeScreen joins those rows with the model's texts into one string that
 * redraws the whole screen. Outside text passes through Printable before it is measured or cut,
 * which lets the layout count one byte as one column. The art rows are the exception, since they
 * carry colour escapes.
 */
#include "screen.h"

#include <chafa.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vercano/platform/SysUtils.h"

namespace vercano::demo {
namespace {

// Leave the alternate screen last, so what the session drew disappears
// with it and the shell's screen comes back as it was.
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[H\x1b[2J";
constexpr std::string_view kLeaveScreen = "\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l";

struct CanvasConfigDeleter {
  void operator()(ChafaCanvasConfig* config) const { chafa_canvas_config_unref(config); }
};
struct CanvasDeleter {
  void operator()(ChafaCanvas* canvas) const { chafa_canvas_unref(canvas); }
};
struct SymbolMapDeleter {
  void operator()(ChafaSymbolMap* map) const { chafa_symbol_map_unref(map); }
};
struct TermInfoDeleter {
  void operator()(ChafaTermInfo* info) const { chafa_term_info_unref(info); }
};
struct GStringDeleter {
  // TRUE frees the character data together with the GString, so rows taken from it must be copied
  // first.
  void operator()(GString* text) const { g_string_free(text, TRUE); }
};

ChafaCanvasMode CanvasMode(ColourDepth depth) {
  switch (depth) {
    case ColourDepth::TrueColour: return CHAFA_CANVAS_MODE_TRUECOLOR;
    case ColourDepth::Colours256: return CHAFA_CANVAS_MODE_INDEXED_256;
    case ColourDepth::Colours16: return CHAFA_CANVAS_MODE_INDEXED_16;
  }
  // Reached only by a value outside the enumeration; the smallest palette is the fallback.
  return CHAFA_CANVAS_MODE_INDEXED_16;
}

// Cuts plain text to width columns (one byte is one column after Printable).
std::string Fit(std::string_view text, int width) {
  // Printable runs before the cut so that size() equals the columns used. At width 10, "Hello,
  // world" is cut to "Hello, wor" and then ends as "Hello, ...". At width 3 or less there is no
  // room for dots beside text, so the cut is plain.
  std::string shown = Printable(text);
  if (width <= 0) return {};
  if (static_cast<int>(shown.size()) > width) {
    shown.resize(static_cast<std::size_t>(width));
    if (width > 3) shown.replace(shown.size() - 3, 3, "...");
  }
  return shown;
}

// Splits text into rows of at most width columns.
std::vector<std::string> Wrap(std::string_view text, int width, int maxRows) {
  std::vector<std::string> rows;
  const std::string shown = Printable(text);
  if (width <= 0) return rows;
  for (std::size_t at = 0; at < shown.size() && static_cast<int>(rows.size()) < maxRows;
       at += static_cast<std::size_t>(width)) {
    rows.push_back(shown.substr(at, static_cast<std::size_t>(width)));
  }
  // Dots appear only when text was left over. In that case the last row is full, so it has the
  // three characters to replace. With width 67 and three rows, 201 characters fit exactly and 202
  // bring the dots.
  if (static_cast<int>(rows.size()) == maxRows &&
      shown.size() > static_cast<std::size_t>(width) * static_cast<std::size_t>(maxRows) && width > 3) {
    rows.back().replace(rows.back().size() - 3, 3, "...");
  }
  return rows;
}

// The page as the browser shows it: the part between the template's BODY
// tag and its closing tags.
std::string_view PageBody(std::string_view page) {
  // The tag search is case-sensitive, and a page without a complete opening tag is returned whole.
  // The result is a view into page, so page must outlive it.
  const auto body = page.find("<BODY");
  if (body == std::string_view::npos) return page;
  const auto open = page.find('>', body);
  if (open == std::string_view::npos) return page;
  std::string_view inner = page.substr(open + 1);
  // Searching from the end keeps any earlier "</BODY>" as part of the content.
  const auto close = inner.rfind("</BODY>");
  if (close != std::string_view::npos) inner = inner.substr(0, close);
  return inner;
}

}  // namespace

TerminalSize QueryTerminalSize(int fd) {
  winsize size{};
  // The call can succeed and still report zero columns or rows, so those count as unknown too.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    return TerminalSize{size.ws_col, size.ws_row};
  }
  return TerminalSize{};
}

TerminalSession::TerminalSession(int inputFd, int outputFd) : inputFd_(inputFd), outputFd_(outputFd) {
  // When the input is not a terminal this fails and active_ stays false. Restore then does
  // nothing, and saved_, which was never filled, is not applied.
  if (tcgetattr(inputFd_, &saved_) != 0) return;
  termios raw = saved_;
  // No echo, no line editing, no signals from keys (Ctrl-C arrives as a
  // byte), no flow control or CR translation; reads return what is there.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  // On a blocking descriptor a read waits for the first byte, then returns without waiting for
  // more.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH also drops input typed but not yet read, so earlier keys do not count as presses in
  // the session.
  if (tcsetattr(inputFd_, TCSAFLUSH, &raw) != 0) return;
  active_ = true;
  Write(kEnterScreen);
}

TerminalSession::~TerminalSession() { Restore(); }

void TerminalSession::Restore() {
  if (!active_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit Restore, returns
  // at once.
  active_ = false;
  Write(kLeaveScreen);
  tcsetattr(inputFd_, TCSAFLUSH, &saved_);
}

bool TerminalSession::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(outputFd_, bytes.data(), bytes.size());
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

ColourDepth DetectColourDepth() {
  const char* colorterm = std::getenv("COLORTERM");
  // COLORTERM is looked at first, so a terminal that sets it to truecolor gets full colour even
  // when TERM says only 256color.
  if (colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return ColourDepth::TrueColour;
  }
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strstr(term, "256color") != nullptr) return ColourDepth::Colours256;
  return ColourDepth::Colours16;
}

bool LocaleIsUtf8() {
  // The answer follows the locale set by setlocale. A program that has not called it is still in
  // the "C" locale, whatever the environment says.
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

std::vector<std::string> PictureArt(const platform::TPicture& picture, int maxColumns, int maxRows,
                                    ColourDepth depth, bool utf8) {
  std::vector<std::string> rows;
  if (picture.Empty() || maxColumns < 1 || maxRows < 1) return rows;

  // Both go in as limits and come back as the fitted size. A 468 x 60 picture with limits of 80 x
  // 20 keeps 80 columns and needs about 5 rows: 80 * 60 / 468 is about 10, halved because cells
  // are twice as high as wide.
  gint columns = maxColumns;
  gint height = maxRows;
  // Terminal cells are about twice as high as wide.
  chafa_calc_canvas_geometry(picture.Width(), picture.Height(), &columns, &height, 0.5f, FALSE, FALSE);

  std::unique_ptr<ChafaSymbolMap, SymbolMapDeleter> symbols(chafa_symbol_map_new());
  chafa_symbol_map_add_by_tags(symbols.get(),
                               utf8 ? static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_HALF |
                                                                   CHAFA_SYMBOL_TAG_SPACE | CHAFA_SYMBOL_TAG_SOLID |
                                                                   CHAFA_SYMBOL_TAG_QUAD)
                                    : CHAFA_SYMBOL_TAG_ASCII);
  std::unique_ptr<ChafaCanvasConfig, CanvasConfigDeleter> config(chafa_canvas_config_new());
  chafa_canvas_config_set_geometry(config.get(), columns, height);
  chafa_canvas_config_set_canvas_mode(config.get(), CanvasMode(depth));
  chafa_canvas_config_set_symbol_map(config.get(), symbols.get());
  std::unique_ptr<ChafaCanvas, CanvasDeleter> canvas(chafa_canvas_new(config.get()));
  // The last argument is the length of a pixel row in bytes: four per pixel, with no padding
  // between rows.
  chafa_canvas_draw_all_pixels(canvas.get(), CHAFA_PIXEL_RGBA8_UNASSOCIATED, picture.Pixels().data(),
                               picture.Width(), picture.Height(), picture.Width() * 4);

  // The fallback description of a terminal: plain SGR colour sequences,
  // which every terminal emulator in use understands.
  std::unique_ptr<ChafaTermInfo, TermInfoDeleter> info(
      chafa_term_db_get_fallback_info(chafa_term_db_get_default()));
  std::unique_ptr<GString, GStringDeleter> art(chafa_canvas_print(canvas.get(), info.get()));

  std::string_view text(art->str, art->len);
  // Each row is copied out of art, which is freed on return. A final line break leaves text empty
  // and ends the loop, so it adds no blank row.
  while (!text.empty()) {
    const auto end = text.find('\n');
    rows.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

std::string Printable(std::string_view text) {
  // Passwords are hidden while the text is still as it came, before any byte of an address is
  // replaced.
  std::string shown = platform::HidePasswords(text);
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) c = '?';
  }
  return shown;
}

// Walks the page once, copying text and jumping over tags. For example, <B>Hi</B>, two blanks and
// <IMG ALT="Ad"> give "Hi [image: Ad]". Entities such as &amp; are copied as they stand.
std::string PageText(std::string_view html) {
  std::string text;
  auto addBlank = [&text] {
    // Adds no blank at the start or after another one, which squeezes runs of white space into
    // one.
    if (!text.empty() && text.back() != ' ') text += ' ';
  };
  std::size_t at = 0;
  while (at < html.size()) {
    const char c = html[at];
    if (c != '<') {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        addBlank();
      } else {
        text += c;
      }
      ++at;
      continue;
    }
    // The first '>' ends the tag, even one inside a quoted value. Without any, the tag takes the
    // rest of the page and the loop stops after it.
    const auto close = html.find('>', at);
    const std::string_view tag = html.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at + 1);
    // The upper-case copy serves only for searching. It changes ASCII letters alone and keeps the
    // length, so a position found in it is valid in tag, from which the alternate text is taken in
    // its own case.
    std::string upper(tag);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) {
      return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    });
    if (upper.starts_with("<IMG")) {
      std::string alternate;
      const auto alt = upper.find(" ALT=\"");
      if (alt != std::string::npos) {
        // 6 is the length of the search text, from its leading blank to the opening quote. That
        // blank keeps a longer attribute name ending in ALT from matching.
        const auto begin = alt + 6;
        const auto end = tag.find('"', begin);
        alternate = std::string(tag.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
      }
      addBlank();
      text += "[image: " + alternate + "]";
      addBlank();
    }
    if (close == std::string_view::npos) break;
    at = close + 1;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Collects every line first and applies the terminal's height only at the end, so on a short
// terminal the bottom lines are lost and the title and picture stay. The width is taken as at
// least 20, which leaves room for values after the 13-column labels.
std::string ComposeScreen(const ScreenModel& model, TerminalSize size) {
  const int width = std::max(size.columns, 20);
  std::vector<std::string> lines;
  auto field = [&](std::string_view name, std::string_view value) {
    std::string line = "  " + std::string(name);
    // Pads the indent and label to 13 columns so the values line up. The longest label,
    // "alternate", takes 11 with its indent.
    line.resize(13, ' ');
    lines.push_back(line + Fit(value, width - static_cast<int>(line.size())));
  };
  // Whether a key or a click brings the next banner now.
  auto state = [&model](bool ready) {
    if (model.verbose) return ready ? std::string("ready: press a key or click") : std::string("pause");
    return ready ? std::string("next banner: press a key or click") : std::string("next banner in a moment");
  };

  lines.push_back(Fit("Vercano demo - any key or left click: next banner - q: quit", width));
  lines.push_back(Fit("banners from " + model.source + ", pause " + std::to_string(model.intervalMs) + " ms", width));
  lines.emplace_back();

  std::string cgiTitle;
  if (model.verbose) {
    cgiTitle = "CGI banner (THilo)   hand-off " + std::to_string(model.handoffs);
    if (model.handoffs > 0) cgiTitle += model.downloaded ? "   downloaded" : "   not downloaded";
  } else {
    cgiTitle = "Picture banner   banner " + std::to_string(model.handoffs);
    if (model.handoffs > 0 && !model.downloaded) cgiTitle += "   picture not downloaded";
  }
  // An ended thread takes precedence over the ready flag, since no press can bring another banner
  // from it.
  cgiTitle += "   " + (model.cgiEnded ? std::string(model.verbose ? "thread ended" : "stopped: no more banners")
               : model.handoffs > 0 ? state(model.cgiReady)
                                    : std::string("waiting for the first banner"));
  lines.push_back(Fit(cgiTitle, width));
  const bool showArt = !model.art.empty();
  // Art rows skip Fit, because their escapes take bytes but no columns and a cut could split one.
  // The caller has to draw the art narrow enough for the two-column indent. The reset at the end
  // keeps its colours out of the following lines.
  for (const std::string& row : model.art) lines.push_back("  " + row + "\x1b[0m");
  if (!showArt) lines.push_back("  (no picture yet)");
  field("link", model.link);
  field("alternate", model.alternate);
  field("picture", model.pictureWidth > 0
                       ? std::to_string(model.pictureWidth) + "x" + std::to_string(model.pictureHeight) + " from " + model.imageFile
                       : model.imageFile);
  lines.emplace_back();

  lines.push_back(Fit((model.verbose ? "Web banner (VercanoWeb)   load " : "Web page banner   page ") +
                          std::to_string(model.loads) + "   " +
                          (model.loads > 0 ? state(model.webReady) : std::string("waiting for the first page")),
                      width));
  field("file", model.pageFile + (model.loads > 0 ? " (" + std::to_string(model.page.size()) + " bytes)" : ""));
  const std::string_view body = PageBody(model.page);
  // 13 is the label column of field, so each row fits without being cut again: 67 characters at
  // width 80.
  const auto pageRows = Wrap(body, width - 13, 3);
  if (pageRows.empty()) field("page", "");
  // Only the first row carries the label; the others get an empty one and stay aligned.
  for (std::size_t i = 0; i < pageRows.size(); ++i) field(i == 0 ? "page" : "", pageRows[i]);
  field("text", PageText(body));
  lines.emplace_back();

  if (model.verbose && !model.lastRequest.empty()) field("request", model.lastRequest);
  field("input", model.lastInput.empty() ? "none yet" : model.lastInput);
  if (!model.message.empty()) field("message", model.message);

  // Going home and overwriting, rather than clearing the screen first, avoids a blank moment
  // between redraws.
  std::string screen = "\x1b[H";
  const int rows = std::max(size.rows, 1);
  for (int i = 0; i < static_cast<int>(lines.size()) && i < rows; ++i) {
    // The line break comes before a row, not after it, so filling the last row does not scroll the
    // screen.
    if (i > 0) screen += "\r\n";
    screen += lines[static_cast<std::size_t>(i)];
    screen += "\x1b[K";
  }
  // Clears what a longer previous screen left below the last line.
  screen += "\x1b[J";
  return screen;
}

}  // namespace vercano::demo
