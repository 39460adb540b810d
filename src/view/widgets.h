// The program's own widget kit over Dear ImGui: the global style, interaction
// responses with click-versus-drag, buttons, the two-label switch, property rows,
// bar separators, the numeric box, the time field, icon buttons, the dialog footer,
// and the painting helpers the toolkit lacks (concave fill, glyph shapes, sized text).
// Everything runs on the UI thread inside a frame; sizes are in points.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/fonts.h"
#include "view/icon_shapes.h"
#include "view/widgets_logo.h"
#include "shell/theme.h"

namespace widgets {

using Icon = icons::Icon;
using Family = gui::fonts::Family;

// ---------------------------------------------------------------- colours

constexpr ImU32 rgb(uint8_t r, uint8_t g, uint8_t b) { return IM_COL32(r, g, b, 255); }
constexpr ImU32 rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return IM_COL32(r, g, b, a); }

// White for text on a strong fill, which the light theme keeps white.
inline constexpr ImU32 ON_FILL = theme::ON_FILL;
// Black for text on a bright fill, which the light theme keeps black.
inline constexpr ImU32 ON_PALE = theme::ON_PALE;
// The accent blue of primary buttons and chosen segments, and the green of a
// selection or a chosen tab: deep enough for ON_FILL text at 4.5:1 in both themes.
inline constexpr ImU32 ACCENT = rgb(24, 106, 210);
inline constexpr ImU32 SELECTION = rgb(44, 124, 84);
// Green and amber texts on the window's fill, kept readable in the light theme.
inline constexpr ImU32 GOOD_TEXT = theme::GOOD_TEXT;
inline constexpr ImU32 WAIT_TEXT = theme::WAIT_TEXT;
// Headings and emphasised text in dialogs.
inline constexpr ImU32 STRONG = rgb(255, 255, 255);
// The colour of secondary text.
inline ImU32 dim() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
// A colour given premultiplied by its alpha, as the toolkit wants it (straight alpha).
// This is the one place where premultiplied colours are converted.
ImU32 premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
ImU32 with_alpha(ImU32 c, float factor);  // alpha scaled by factor (0…1)
// Every premultiplied channel, alpha included, scaled by factor (0…1) and rounded.
ImU32 fade(ImU32 c, float factor);
inline ImU32 to_u32(icons::Rgb c) { return rgb(c.r, c.g, c.b); }

// ---------------------------------------------------------------- style

// The inner margins of menus, context menus and tooltips: panels drawn flush to
// their edges restore these for the pop-ups they open.
inline ImVec2 menu_padding() { return {8, 6}; }

// The look of a widget in one interaction state.
struct StateLook {
  ImU32 fill = 0;         // weak background fill, the fill of framed buttons
  ImU32 border = 0;
  float border_width = 0;
  float rounding = 0;
};

// The kit's own style values, besides what goes into ImGuiStyle.
struct Visuals {
  ImU32 text = rgb(225, 225, 225);
  StateLook inactive, hovered, active, open;
  ImU32 selection = SELECTION;
  ImU32 extreme = rgb(34, 34, 34);
  ImU32 window_fill = rgb(44, 44, 44);
  ImU32 panel_fill = rgb(58, 58, 58);
  float frame_rounding = 6;
};
Visuals& visuals();

// The program's look: sets the toolkit style (colours, roundings, spacings) and the
// kit's visuals. Call once after the toolkit's dark colours are installed.
void setup_style(ImGuiStyle& style);

// ---------------------------------------------------------------- interaction

enum Sense : uint8_t { Hover = 0, Click = 1, Drag = 2, ClickAndDrag = 3 };

// What happened to one widget this frame. `clicked` means released over the widget
// without the pointer having passed the drag threshold since the press: a drag never
// ends in a click.
struct Response {
  ImGuiID id = 0;
  ImVec2 min, max;
  bool enabled = true;
  bool hovered = false;
  bool held = false;            // primary button pressed on it and still down
  bool clicked = false;         // primary click (or keyboard activation)
  bool double_clicked = false;
  bool secondary_clicked = false;
  bool drag_started = false;
  bool dragged = false;         // a drag is going on (past the threshold)
  bool drag_stopped = false;
  bool secondary_drag_started = false;  // the same three for the secondary button
  bool secondary_dragged = false;
  bool secondary_drag_stopped = false;
  ImVec2 drag_delta;            // pointer movement this frame while dragged
  std::optional<ImVec2> pointer;  // pointer position of the interaction, or of the hover
  bool changed = false;         // the widget changed its value this frame
  ImVec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  ImVec2 size() const { return {max.x - min.x, max.y - min.y}; }
};

// An identity from the current ID scope and the order of calls in this frame, for
// widgets that have no label to be named by.
ImGuiID auto_id(const char* salt);

// Interaction over a rectangle already placed (no layout).
Response interact(ImGuiID id, ImVec2 min, ImVec2 max, Sense sense, bool enabled = true);
// Between these two, overlapping areas give the hover to the one registered last
// among those under the pointer in the previous frame (handles over clips over
// lanes), instead of the first one registered.
void begin_topmost();
void end_topmost();
// Places a rectangle of `size` at the layout cursor, then interacts with it.
Response allocate(ImVec2 size, Sense sense, ImGuiID id, bool enabled = true);
// Places a rectangle at a screen position without moving the row's flow.
Response allocate_at(ImVec2 pos, ImVec2 size, Sense sense, ImGuiID id, bool enabled = true);

// Shows `text` as a tooltip while the response is hovered.
void tooltip(const Response& r, std::string_view text);

// ---------------------------------------------------------------- layout

// Empty room `pt` points tall below the cursor.
inline void space(float pt) { ImGui::Dummy(ImVec2(0, pt)); }
float interact_height();   // height of a standard interactive widget
float available_width();   // space left before wrapping

// A horizontal row: items follow each other left to right and are centred
// vertically in `height` (0: the tallest item so far). end_row moves the cursor
// below it.
void begin_row(float height = 0);
void end_row();

// Per-id temporary text and numbers (kept for this run only).
std::string* temp_text(ImGuiID id, bool create);
void erase_temp_text(ImGuiID id);
std::optional<double> temp_number(ImGuiID id);
void set_temp_number(ImGuiID id, double v);
void erase_temp_number(ImGuiID id);
// Pairs and rectangles (x0, y0, x1, y1) likewise.
std::optional<std::pair<float, float>> temp_pair(ImGuiID id);
void set_temp_pair(ImGuiID id, std::pair<float, float> v);
void erase_temp_pair(ImGuiID id);
std::optional<ImVec4> temp_rect(ImGuiID id);
void set_temp_rect(ImGuiID id, ImVec4 r);
void erase_temp_rect(ImGuiID id);

// ---------------------------------------------------------------- painting

// Text at a size in points with the nearest baked font.
ImVec2 text_size(std::string_view text, float size_pt, Family f = Family::Sans);
void paint_text(ImDrawList* dl, ImVec2 pos, float size_pt, ImU32 col, std::string_view text,
                Family f = Family::Sans);
void paint_text_centered(ImDrawList* dl, ImVec2 center, float size_pt, ImU32 col,
                         std::string_view text, Family f = Family::Sans);
// `text` on one line within `width` points: line breaks shown as "⏎", and when it
// is too wide, cut at a character and ended with "…" so that `tail` (which is
// always kept, after it) still fits.
std::string one_line_fit(std::string_view text, float size_pt, float width, std::string_view tail = {},
                         Family f = Family::Sans);
// The toolkit's slider, `width` points in all, with its value (`format`, printf
// style) written right of the rail rather than inside it, where the knob would
// pass over it. True when the value changed; `item` gets the slider's id and
// `active` whether it is being dragged.
bool value_slider(const char* id, float* v, float lo, float hi, const char* format, ImGuiSliderFlags flags,
                  float width, ImGuiID* item = nullptr, bool* active = nullptr);
// A plain label at the cursor.
void label(std::string_view text, float size_pt, ImU32 col, Family f = Family::Sans);

// Text from outside, of any length, wrapped into lines and drawn only where in
// view, in the current font and text colour. `wrap_width` 0: to the region's edge.
void wrapped_text(std::string_view text, float wrap_width = 0);
// The same in a scrolling region at most `width` wide, as tall as the text up to
// `max_height`; `stick_to_end` follows the last line unless the user scrolled up.
void text_box(const char* id, std::string_view text, float width, float max_height, bool stick_to_end = false);
// Byte ranges of the lines `text` wraps into at `width` pixels.
struct TextLine {
  size_t begin, end;
  bool operator==(const TextLine&) const = default;
};
std::vector<TextLine> wrap_lines(ImFont* font, float size, std::string_view text, float width);

// Fills a simple polygon, convex or concave, of either winding, anti-aliased.
void fill_polygon(ImDrawList* dl, const ImVec2* pts, int count, ImU32 col);
// Paints shape commands given in glyph space around `center`, scaled by `scale`,
// their colours' alpha scaled by `alpha`.
void paint_shapes(ImDrawList* dl, ImVec2 center, float scale, const std::vector<icons::Cmd>& cmds,
                  float alpha = 1);

// ---------------------------------------------------------------- buttons

// A framed button not yet placed: size_of measures it, add places it.
struct Btn {
  std::string label;              // "##suffix" parts are not shown but name the button
  float text_pt = 14;
  std::optional<ImU32> text_color;
  std::optional<ImU32> fill;      // replaces the state fill in every state
  ImVec2 min_size{90, 30};
  bool enabled = true;
  bool selected = false;
};
Btn button(std::string_view label);   // 14 pt, style text colour, at least 90 x 30
Btn primary(std::string_view label);  // 14 pt white on rgb(30,120,230), at least 96 x 30
ImVec2 size_of(const Btn& b);
Response add(const Btn& b);
Response add_at(const Btn& b, ImVec2 pos);

// The two-label switch (168 x 24). Returns the half clicked this frame (false =
// left, true = right), nothing otherwise. The caller owns the chosen side.
std::optional<bool> switch_(std::string_view left, std::string_view right, bool side,
                            std::string_view tip);

// A name/value row: name at the left, value flush right, both 11.5 pt.
void prop(std::string_view name, std::string_view value);

// The separator between groups of bar buttons: 3 + 5 + 3 points wide, 22 high.
void sep();

// Moves the current window (a dialog, a pop-up menu) back inside the main window
// when it would stick out; one taller or wider than the window keeps its top left inside.
void keep_inside_window();

// ImGui::Begin for a window with a title bar: the title of the active window,
// which sits on the title bar's strong fill, in ON_FILL.
bool begin_window(const char* name, bool* open = nullptr, ImGuiWindowFlags flags = 0);
// ImGui::BeginPopupModal likewise: a modal is always the active window.
bool begin_popup_modal(const char* name, ImGuiWindowFlags flags = 0);
// ImGui::Selectable whose text is ON_FILL while it shows selected on the
// selection fill (not hovered, which shows the hover fill instead).
bool selectable(const char* label, bool selected = false, ImGuiSelectableFlags flags = 0,
                const ImVec2& size = ImVec2(0, 0));
bool selectable(const char* label, bool* selected, ImGuiSelectableFlags flags = 0, const ImVec2& size = ImVec2(0, 0));

// A link that opens `url` with xdg-open when clicked.
Response hyperlink(std::string_view text, std::string_view url);
// Opens a URL or path with the desktop's handler, in the background. Refuses a
// text that could be taken for an option.
bool open_url(std::string url);
// Makes the folder (with its parents) and shows it in the file manager; false
// when it cannot be made or shown.
bool open_folder(const std::string& dir);

// ---------------------------------------------------------------- numbers and times

// The shown text of a number: exactly `decimals` digits, then trailing zeros and
// a trailing point removed.
std::string num_text(float v, unsigned decimals);
// The text typed into a numeric box as a number: commas as points, everything but
// digits, signs and points dropped. Nothing when the rest is not a number.
std::optional<float> parse_num(std::string_view text);

// A numeric entry box with a unit label, `width` wide in total. The typed text is
// kept while the box has the focus and taken on Enter or focus loss, clamped to
// min…max; the wheel over an unfocused box steps it. True when it wrote the value.
bool num_box(float* value, float min, float max, unsigned decimals, std::string_view unit,
             float width);

// "90", "1:30", "1:02:03,5": colon-separated fields folded base 60. Nothing for an
// empty text, an empty or non-numeric field, or a non-finite number.
std::optional<double> parse_time(std::string_view text);
// A drag-value field for seconds over 0…max: drag by 0.01 s per point, click to type.
// `width` 0 sizes it to its text.
Response time_field(double* value, double max, float width = 0);

// ---------------------------------------------------------------- icon buttons

// An icon button of `width` x 28 with one of the 30 painted glyphs; the tooltip is
// translated here. A disabled button senses hover only and never clicks.
Response icon_btn_sized(Icon icon, std::string_view tip, bool selected, bool enabled, float width);

// ---------------------------------------------------------------- logo and file glyphs

// The logo painted in a size x size square around `center` (its pixel form is in
// view/widgets_logo.h).
void wave_logo(ImDrawList* dl, ImVec2 center, float size);
// The glyph of a file-list row, `size` points tall, by the kind of sound: 0 a whole
// sound, 1 vocals, 2 drums, 3 bass, 4 or more other.
void file_icon(ImDrawList* dl, ImU32 color, uint8_t kind, ImVec2 center, float size);

// ---------------------------------------------------------------- dialog footer

struct Primary {
  std::string label;  // English; translated when drawn
  bool enabled = true;
};
// The footer row of dialogs and tool windows: 8 points of space, at least 300
// points wide, the caller's extra buttons at the left (drawn by `extras` inside a
// row), and right-aligned the primary button with the cancel button left of it.
// Returns (primary clicked, cancel clicked).
std::pair<bool, bool> bottom_bar(const std::optional<Primary>& primary,
                                 const std::optional<std::string>& cancel,
                                 const std::function<void()>& extras = {});

}  // namespace widgets
