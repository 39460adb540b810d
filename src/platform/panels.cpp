/*
 * Takes one dialog request at a time through Idle, Showing, Answered and back to Idle. start
 * stores the request, then answers it from the script, runs zenity on a worker thread, or leaves
 * it for the in-window dialog to pick up. Later calls to poll collect a finished worker through
 * reap, hand out the answer and free the way for the next request. zenity_args and zenity_answer
 * translate to and from zenity's command line; if zenity fails, the same request passes to the Kit
 * backend.
 */
#include "platform/panels.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace platform::panels {

namespace {

// A glob matching the extension in any letter case: "wav" -> "*.[wW][aA][vV]".
std::string ext_pattern(std::string_view ext) {
  if (ext == "*") return "*";
  std::string p = "*.";
  for (char c : ext) {
    // isalpha and its kin are undefined for negative values, which a plain char above 127 may be.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      p += '[';
      p += char(std::tolower(u));
      p += char(std::toupper(u));
      p += ']';
    } else if (c != '[' && c != ']' && c != '*' && c != '?' && c != '\\' && c != ' ') {
      p += c;
    }
  }
  return p;
}

// Takes off one line break only, the one zenity ends its output with, so a file name that itself
// ends in one keeps it.
std::string strip_newline(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return std::string(out);
}

}  // namespace

Backend pick() {
  const char* env = std::getenv("QUILLON_PANELS");
  const std::string want = env ? env : "";
  if (want == "kit") return Backend::Kit;
  // An unknown value is reported and then treated as if the variable were unset.
  if (!want.empty() && want != "zenity")
    std::fprintf(stderr, "QUILLON_PANELS=%s: unknown, expected zenity or kit\n", want.c_str());
  // zenity needs a display of its own to talk to.
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (display && process::which("zenity")) return Backend::Zenity;
  if (want == "zenity") std::fprintf(stderr, "zenity is not available; using the built-in dialogs\n");
  return Backend::Kit;
}

std::vector<std::string> zenity_args(const Request& r, std::string_view parent) {
  std::vector<std::string> a{"zenity"};
  if (r.kind == Kind::Message) {
    const std::vector<std::string> one{"OK"};
    const auto& b = r.buttons.empty() ? one : r.buttons;
    if (b.size() == 1) {
      a.push_back("--info");
      a.push_back("--ok-label=" + b[0]);
    } else {
      a.push_back("--question");
      a.push_back("--ok-label=" + b.front());
      a.push_back("--cancel-label=" + b.back());
      // The buttons between the first and the last: with Save, Discard, Cancel, Save is the ok
      // label, Cancel the cancel label and Discard the one extra button.
      for (size_t i = 1; i + 1 < b.size(); ++i) a.push_back("--extra-button=" + b[i]);
    }
    a.push_back("--no-markup");
    a.push_back("--text=" + r.text);
  } else {
    a.push_back("--file-selection");
    switch (r.kind) {
      case Kind::OpenMany:
        a.push_back("--multiple");
        // zenity's default separator, a bar, is an ordinary character in file names; zenity_answer
        // splits at the line break instead.
        a.push_back("--separator=\n");
        break;
      case Kind::Save:
        a.push_back("--save");
        if (r.confirm_replace) a.push_back("--confirm-overwrite");
        break;
      case Kind::Folder: a.push_back("--directory"); break;
      default: break;
    }
    // A trailing slash only picks the folder; a name after it is the proposal.
    std::string start;
    if (!r.folder.empty()) start = r.folder.back() == '/' ? r.folder : r.folder + "/";
    if (r.kind == Kind::Save) start += r.name;
    if (!start.empty()) a.push_back("--filename=" + start);
    if (r.kind != Kind::Folder)
      for (const Filter& f : r.filters) {
        std::string name = f.name;  // zenity splits the filter at its first bar
        for (char& c : name)
          if (c == '|') c = '/';
        // Name and patterns are parted by the bar, patterns by spaces: "Audio" with wav gives
        // "Audio | *.[wW][aA][vV]".
        std::string s = "--file-filter=" + name + " |";
        for (const std::string& e : f.exts) s += " " + ext_pattern(e);
        a.push_back(std::move(s));
      }
  }
  if (!r.title.empty()) a.push_back("--title=" + r.title);
  if (!parent.empty()) {
    a.push_back("--modal");
    a.push_back("--attach=" + std::string(parent));
  }
  return a;
}

std::optional<Answer> zenity_answer(const Request& r, int status, std::string_view out) {
  Answer a;
  a.tag = r.tag;
  // process::run reports death by a signal as 128 plus its number, so SIGKILL arrives as 137 and
  // gives the default, cancelled answer. A status such as -1 or 255 gives nothing, which makes
  // reap fall back to the kit.
  if (status != 0 && status != 1) {
    // Killed by a signal: nobody chose anything. Anything else is zenity's failure.
    if (status > 128 && status < 255) return a;
    return std::nullopt;
  }
  if (r.kind == Kind::Message) {
    // A request without buttons was shown with a single OK, so it counts as one button and closing
    // the box gives index 0.
    const int n = int(std::max<size_t>(r.buttons.size(), 1));
    a.cancelled = status != 0;
    a.button = status == 0 ? 0 : n - 1;
    // An extra button prints its label and ends like Cancel.
    const std::string label = strip_newline(out);
    // Only the middle buttons are compared: the first ends with status 0, and the last is already
    // set as the choice. Status 1 with "Discard" printed, out of Save, Discard, Cancel, gives
    // button 1, not cancelled.
    for (int i = 1; status == 1 && i + 1 < n; ++i)
      if (r.buttons[size_t(i)] == label) {
        a.button = i;
        a.cancelled = false;
        break;
      }
    return a;
  }
  const std::string text = strip_newline(out);
  // Status 0 without a path still counts as cancelled, the default of Answer.
  if (status != 0 || text.empty()) return a;
  a.cancelled = false;
  // A single path is kept whole, so line breaks in its name need no handling.
  if (r.kind != Kind::OpenMany) {
    a.paths.push_back(text);
    return a;
  }
  // Paths are absolute: a piece not starting with "/" belongs to a name that holds
  // a line break.
  size_t start = 0;
  // "/a/x", "y" and "/b" on three lines give two paths: "/a/x" with "y" joined back on after a
  // line break, and "/b". The <= lets an empty last piece through, which restores a line break at
  // the very end of a name.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!a.paths.empty() && (piece.empty() || piece.front() != '/'))
      a.paths.back() += "\n" + piece;
    else
      a.paths.push_back(std::move(piece));
    start = end + 1;
  }
  return a;
}

// ---------------------------------------------------------------- Panels

struct Panels::Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  // Guards the fields below it, which the worker fills and reap reads.
  std::mutex mu;
  bool done = false;
  bool started = false;  // zenity ran (as opposed to could not be started)
  int status = -1;
  std::string out, err;
};

Panels::Panels(Backend b) : backend_(b) {}

Panels::~Panels() {
  if (worker_) {
    // process::run sees the flag through should_stop and kills zenity's process group. The join
    // must follow, as destroying a joinable std::thread ends the program; the wake callback may
    // still run until it returns.
    worker_->stop = true;
    if (worker_->thread.joinable()) worker_->thread.join();
  }
}

bool Panels::start(Request r) {
  if (busy()) return false;
  req_ = std::move(r);
  if (req_.title.empty() && default_title_) req_.title = default_title_(req_.kind);
  answer_.reset();
  ++serial_;
  state_ = State::Showing;
  switch (backend_) {
    case Backend::Scripted: {
      seen_.push_back(req_);
      // With nothing queued this default stands, which is a cancelled answer.
      Answer a;
      if (!scripted_.empty()) {
        a = std::move(scripted_.front());
        scripted_.pop_front();
      }
      finish(std::move(a));
      break;
    }
    case Backend::Zenity: {
      auto w = std::make_shared<Worker>();
      std::vector<std::string> args = zenity_args(req_, parent_);
      // The thread works on the shared Worker and its own copies, never on the Panels members, so
      // a set_wake during a request takes effect from the next one.
      w->thread = std::thread([w, args = std::move(args), wake = wake_] {
        process::Options opt;  // no time limit: the user takes the time they need
        opt.should_stop = [&w] { return w->stop.load(); };
        opt.max_output = 1u << 20;
        auto res = process::run(args, opt);
        {
          std::lock_guard lk(w->mu);
          w->started = res.ok();
          if (res.ok()) {
            w->status = res->status;
            w->out = std::move(res->out);
            w->err = std::move(res->err);
          } else {
            w->err = res.error();
          }
          // Set under the lock together with the results, so whoever sees done also sees them.
          w->done = true;
        }
        // Called after done is set and the lock released; earlier, the frame it causes could find
        // no answer yet and nothing would prompt another.
        if (wake) wake();
      });
      worker_ = std::move(w);
      break;
    }
    case Backend::Kit: break;
  }
  return true;
}

void Panels::finish(Answer a) {
  a.tag = req_.tag;
  // A message answer without a button takes the last one, the cancelling one: index 2 of three, 0
  // when none were given.
  if (req_.kind == Kind::Message && a.button < 0)
    a.button = int(std::max<size_t>(req_.buttons.size(), 1)) - 1;
  answer_ = std::move(a);
  state_ = State::Answered;
}

void Panels::reap() {
  if (!worker_) return;
  {
    std::lock_guard lk(worker_->mu);
    // Leaves at once while zenity is still up, which keeps poll from blocking the UI thread.
    if (!worker_->done) return;
  }
  // All that can remain to wait for is the wake callback, so that callback must not itself wait
  // for the UI thread.
  worker_->thread.join();
  // Empties worker_, so neither a later reap nor the destructor joins the thread again.
  const std::shared_ptr<Worker> w = std::move(worker_);
  std::optional<Answer> a;
  // zenity that cannot reach the display ends as if cancelled; only its message tells.
  const bool no_display = w->err.find("cannot open display") != std::string::npos;
  if (w->started && !no_display) a = zenity_answer(req_, w->status, w->out);
  if (a) {
    finish(std::move(*a));
    return;
  }
  std::string why = w->err.substr(0, w->err.find('\n'));
  std::fprintf(stderr, "zenity failed (%s); using the built-in dialogs\n",
               why.empty() ? ("status " + std::to_string(w->status)).c_str() : why.c_str());
  // The state stays Showing, so kit_request now returns this request, and the new serial marks it
  // as one to draw. Later requests go to the kit too.
  backend_ = Backend::Kit;  // the same request is now drawn in the window
  ++serial_;
}

std::optional<Answer> Panels::poll() {
  if (state_ == State::Showing) reap();
  if (state_ != State::Answered) return std::nullopt;
  state_ = State::Idle;
  // The exchange leaves answer_ empty; a plain move would leave it holding a moved-from value.
  return std::exchange(answer_, std::nullopt);
}

const Request* Panels::kit_request() const {
  return backend_ == Backend::Kit && state_ == State::Showing ? &req_ : nullptr;
}

void Panels::kit_answer(Answer a) {
  // An answer that comes when no request is showing, such as a second one for the same dialog, is
  // dropped.
  if (backend_ != Backend::Kit || state_ != State::Showing) return;
  finish(std::move(a));
}

}  // namespace platform::panels
