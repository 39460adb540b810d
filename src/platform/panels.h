// Open, save and folder panels and the message box, asked for and answered without
// ever blocking the UI thread: a request starts, and a later frame polls its answer.
// Three backends: zenity (a separate process, run from a worker thread), the kit's
// own dialog drawn in the window (view/file_dialog.h), and a scripted one for tests.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::panels {

enum class Kind : uint8_t {
  Open,      // one existing file
  OpenMany,  // one or more existing files
  Save,      // a file name to write, existing or not
  Folder,    // one existing folder
  Message,   // a text with buttons
};

// A file type filter: its shown name and its extensions without the dot, in any
// letter case; the extension "*" lets every file through.
struct Filter {
  std::string name;
  std::vector<std::string> exts;
};

struct Request {
  Kind kind = Kind::Open;
  int tag = 0;                      // the caller's own mark, handed back in the answer
  std::string title;                // empty: the panel's own title
  std::string folder;               // where the panel starts; empty: the working folder
  std::string name;                 // the save panel's proposed file name
  std::vector<Filter> filters;      // file panels; the first one is chosen at the start
  std::string text;                 // the message; shown as plain text, never as markup
  // Message box buttons: the first is the default one (Enter), the last is the one
  // that cancels (Escape, or closing the box). None: a single "OK".
  std::vector<std::string> buttons;
  bool confirm_replace = true;      // the save panel asks before replacing a file
};

struct Answer {
  int tag = 0;
  bool cancelled = true;            // file panels: closed without a choice
  std::vector<std::string> paths;   // the chosen files or folder, absolute
  int button = -1;                  // message box: index of the button chosen
};

enum class Backend : uint8_t { Zenity, Kit, Scripted };

// The backend to use: QUILLON_PANELS=zenity|kit forces one; otherwise zenity when it
// is on PATH, else the kit's dialog. A forced zenity that is missing gives the kit.
Backend pick();

// zenity's argument vector for a request (argv[0] is "zenity"). Every value goes in
// "--option=value" form so no text can be read as an option. `parent` is the X
// window the box is attached to ("" for none).
std::vector<std::string> zenity_args(const Request& r, std::string_view parent = {});
// The answer from zenity's exit status and standard output; nothing when zenity
// failed (no display, bad arguments) rather than answered.
std::optional<Answer> zenity_answer(const Request& r, int status, std::string_view out);

// One panel at a time. All methods are for the UI thread; only the wake callback
// runs on the worker thread.
class Panels {
 public:
  explicit Panels(Backend b = pick());
  ~Panels();  // ends a running zenity and waits for its thread
  Panels(const Panels&) = delete;
  Panels& operator=(const Panels&) = delete;

  Backend backend() const { return backend_; }

  // Shows a request. False (and nothing shown) while another one is showing or its
  // answer has not been polled yet.
  bool start(Request r);
  bool busy() const { return state_ != State::Idle; }
  // The answer of the request, once; nothing while it is still showing.
  std::optional<Answer> poll();

  // Called from the worker thread when a zenity answer is ready, so that a UI loop
  // waiting for events runs a frame to poll it.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // The X window zenity's boxes are attached to (hex or decimal id; "" for none).
  void set_parent_window(std::string xid) { parent_ = std::move(xid); }
  // The title a request without one gets, by its kind (asked when it starts, so it
  // follows the language of the moment).
  void set_default_title(std::function<std::string(Kind)> f) { default_title_ = std::move(f); }

  // Kit backend: the request the in-window dialog draws (nullptr when none), a
  // number that changes with every request, and the dialog's answer.
  const Request* kit_request() const;
  uint64_t serial() const { return serial_; }
  void kit_answer(Answer a);

  // Scripted backend: answers handed out in order, one per request (a request with
  // none queued is cancelled), and every request seen.
  void script(Answer a) { scripted_.push_back(std::move(a)); }
  const std::vector<Request>& seen() const { return seen_; }

  struct Worker;

 private:
  enum class State : uint8_t { Idle, Showing, Answered };
  void finish(Answer a);
  void reap();

  Backend backend_;
  State state_ = State::Idle;
  Request req_;
  std::optional<Answer> answer_;
  uint64_t serial_ = 0;
  std::function<void()> wake_;
  std::string parent_;
  std::function<std::string(Kind)> default_title_;
  std::shared_ptr<Worker> worker_;
  std::deque<Answer> scripted_;
  std::vector<Request> seen_;
};

}  // namespace platform::panels
