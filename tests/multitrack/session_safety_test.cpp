// Saves that must not lose clips or harm the user's files: clips whose file is
// missing, links in the session folder, read-only folders, leftovers of a killed
// save, and sessions too large for the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fileio.h"
#include "multitrack/session.h"
#include "session_fixtures.h"
#include "../support/unprivileged.h"

namespace fs = std::filesystem;
using sesx_test::tone;

namespace {

// Maps each path below root to its content, with a fixed marker for a link and an empty value for
// a folder. Two snapshots are equal only if no path was added or removed and no file's bytes
// changed.
std::map<std::string, std::vector<uint8_t>> snapshot(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> m;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string p = e.path().string();
    // Links are tested first because is_regular_file follows a link, which would record the bytes
    // of its target and hide that the entry is a link.
    if (e.is_symlink()) m[p] = {'-', '>'};
    else if (e.is_regular_file()) m[p] = fixtures::read_file(p);
    else m[p] = {};
  }
  return m;
}

// The second clip carries edits that its sound file cannot hold, so they survive a lost file only
// if the session document keeps them. The two sounds differ in channels, which lets a test tell
// them apart.
multitrack::Project two_clips() {
  multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
  p.add_track("T");
  p.add_clip(0, "Kept", tone(1, 300, 44100, 1), 0);
  p.add_clip(0, "Gone", tone(2, 500, 44100, 2), 1000);
  multitrack::Clip& g = p.tracks[0].clips[1];
  // Offset 20 plus length 400 ends at 420, inside the 500 asked of tone, and the fades of 30 and
  // 40 fit in the 400.
  g.offset = 20, g.len = 400, g.fade_in = 30, g.fade_out = 40, g.gain_db = -6.0f;
  g.keyframes = {{40, 0.5f}, {200, 1.0f}};
  g.tempo = 90.0f;
  g.beats = {{25, 2}};
  return p;
}

}  // namespace

TEST(SessionSafety, AClipWhoseFileIsMissingIsKeptAndWrittenBackUnchanged) {
  fixtures::TempDir dir;
  const std::string path = dir / "S.sesx";
  ASSERT_TRUE(session::save(two_clips(), path).ok());
  const std::string wav = dir / "S Files/Gone 2.wav";
  // Kept in memory so that the same file can be put back later; the check below stops an
  // unreadable file from passing as an empty one.
  const auto bytes = fixtures::read_file(wav);
  ASSERT_FALSE(bytes.empty());
  // The reference comes from a load made while the file still exists, not from two_clips(), so
  // whatever the format itself does to the values is on both sides of the later comparison.
  const multitrack::Clip want = session::load(path, 44100)->project.tracks[0].clips[1];
  fs::remove(wav);  // the drive is not mounted

  auto opened = session::load(path, 44100);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->missing, std::vector<std::string>{"S Files/Gone 2.wav"});
  ASSERT_EQ(opened->project.tracks[0].clips.size(), 2u) << "the clip stays, offline";
  const multitrack::Clip& off = opened->project.tracks[0].clips[1];
  EXPECT_FALSE(off.source);
  ASSERT_TRUE(off.offline);
  EXPECT_TRUE(opened->project.mix().ok()) << "an offline clip is silence in the mix";
  // This save has no sound for the offline clip, so it has to carry over the reference to S
  // Files/Gone 2.wav and the clip's edits. The reload further down shows whether it did.
  ASSERT_TRUE(session::save(opened->project, path).ok());
  EXPECT_FALSE(fs::exists(wav)) << "nothing is written for a file that is not there";

  fixtures::write_file(wav, bytes);  // the drive is back
  auto back = session::load(path, 44100);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->missing.empty());
  ASSERT_EQ(back->project.tracks[0].clips.size(), 2u);
  const multitrack::Clip& c = back->project.tracks[0].clips[1];
  ASSERT_TRUE(c.source);
  EXPECT_EQ(c.name, want.name);
  // std::tie compares the seven fields as one tuple. Exact equality of the floats is fair here
  // because both sides were read back from a saved session.
  EXPECT_EQ(std::tie(c.start, c.offset, c.len, c.fade_in, c.fade_out, c.gain_db, c.tempo),
            std::tie(want.start, want.offset, want.len, want.fade_in, want.fade_out, want.gain_db, want.tempo));
  ASSERT_EQ(c.keyframes.size(), want.keyframes.size());
  for (size_t i = 0; i < c.keyframes.size(); ++i) {
    EXPECT_EQ(c.keyframes[i].pos, want.keyframes[i].pos);
    EXPECT_EQ(c.keyframes[i].factor, want.keyframes[i].factor);
  }
  ASSERT_EQ(c.beats.size(), 1u);
  EXPECT_EQ(c.beats[0].pos, want.beats[0].pos);
  // Two channels show that the clip got its own sound back and not the one-channel sound of the
  // clip before it.
  EXPECT_EQ(c.source->buf.channels(), 2u);
}

// The stored path sub/lost.wav is relative to orig. After the save into other, the same text would
// point to other/sub/lost.wav, which is never created, so the second document must still lead to
// the place under orig.
TEST(SessionSafety, AMissingFileKnownByItsRelativePathIsFoundAgainAfterASaveElsewhere) {
  fixtures::TempDir dir;
  fs::create_directories(dir.path / "orig");
  fs::create_directories(dir.path / "other");
  const std::string doc =
      R"(<sesx><session sampleRate="44100"><tracks><audioTrack><audioClip fileID="0" name="Gone" startPoint="10" endPoint="60"/></audioTrack></tracks></session>)"
      R"(<files><file id="0" relativePath="sub/lost.wav"/></files></sesx>)";
  fixtures::write_file(dir / "orig/S.sesx", std::vector<uint8_t>(doc.begin(), doc.end()));
  auto opened = session::load(dir / "orig/S.sesx", 44100);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->missing, std::vector<std::string>{"sub/lost.wav"});
  ASSERT_TRUE(session::save(opened->project, dir / "other/N.sesx").ok());

  // The file comes back where the first session had it.
  fs::create_directories(dir.path / "orig/sub");
  ASSERT_TRUE(audio::write_wav_samples(tone(1, 100, 44100, 3), dir / "orig/sub/lost.wav", audio::WavSample::F32).ok());
  auto again = session::load(dir / "other/N.sesx", 44100);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->missing.empty());
  ASSERT_EQ(again->project.tracks.at(0).clips.size(), 1u);
  const multitrack::Clip& c = again->project.tracks[0].clips[0];
  ASSERT_TRUE(c.source);
  EXPECT_EQ(c.start, 10u);
  // The length follows from the points in the document: endPoint 60 minus startPoint 10 is 50.
  EXPECT_EQ(c.len, 50u);
}

// Clip files are numbered by position, as in Take 2.wav for the second. Once the first clip is
// erased the third moves to second place, and numbering alone would give it the name of the absent
// file. The offline clip would then load a sound that is not its own.
TEST(SessionSafety, NoNewClipFileTakesThePlaceOfAMissingOne) {
  fixtures::TempDir dir;
  const std::string path = dir / "S.sesx";
  multitrack::Project p = multitrack::Project::empty(44100, 1, 32);
  p.add_track("T");
  for (int i = 0; i < 3; ++i) p.add_clip(0, "Take", tone(1, 200, 44100, i), uint64_t(i) * 1000);
  // Taken before anything is saved or removed, so the sound found at the end can be compared with
  // what went in.
  const audio::Buffer third = p.tracks[0].clips[2].source->buf;
  ASSERT_TRUE(session::save(p, path).ok());
  fs::remove(dir / "S Files/Take 2.wav");

  auto opened = session::load(path, 44100);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::vector<multitrack::Clip>& clips = opened->project.tracks[0].clips;
  ASSERT_EQ(clips.size(), 3u);
  ASSERT_TRUE(clips[1].offline);
  clips.erase(clips.begin());  // the first take goes: the third is now the second sound
  ASSERT_TRUE(session::save(opened->project, path).ok());

  auto again = session::load(path, 44100);
  ASSERT_TRUE(again.ok()) << again.error();
  // The name is still reported as absent, so the save put no file there, and the third take's
  // sound must have gone under another name.
  EXPECT_EQ(again->missing, std::vector<std::string>{"S Files/Take 2.wav"});
  ASSERT_EQ(again->project.tracks[0].clips.size(), 2u);
  EXPECT_FALSE(again->project.tracks[0].clips[0].source) << "the missing take plays nobody else's sound";
  ASSERT_TRUE(again->project.tracks[0].clips[1].source);
  EXPECT_EQ(again->project.tracks[0].clips[1].source->buf, third);

  // Nor where the reader looks for a missing file by its name alone.
  const std::string doc =
      R"(<sesx><session sampleRate="44100"><tracks><audioTrack><audioClip fileID="0" name="Take" endPoint="50"/></audioTrack>)"
      R"(<audioTrack><audioClip fileID="1" name="Lost" endPoint="50"/></audioTrack></tracks></session>)"
      R"(<files><file id="0" relativePath="take.wav"/><file id="1" absolutePath="/nowhere/Take 1.wav"/></files></sesx>)";
  // The first clip is called Take and stands first, so its file would naturally become Take 1.wav.
  // That is also the last part of the second clip's absent path, and a search by that name would
  // give the second clip the first one's sound.
  const std::string other = dir / "O.sesx";
  fixtures::write_file(other, std::vector<uint8_t>(doc.begin(), doc.end()));
  ASSERT_TRUE(audio::write_wav_samples(third, dir / "take.wav", audio::WavSample::F32).ok());
  auto o = session::load(other, 44100);
  ASSERT_TRUE(o.ok()) << o.error();
  ASSERT_TRUE(session::save(o->project, other).ok());
  auto o2 = session::load(other, 44100);
  ASSERT_TRUE(o2.ok()) << o2.error();
  // The absolute path comes back as it stood in the document, so the save did not redirect the
  // reference to a file of its own.
  EXPECT_EQ(o2->missing, std::vector<std::string>{"/nowhere/Take 1.wav"});
  EXPECT_FALSE(o2->project.tracks.at(1).clips.at(0).source);
}

// Both a clip file and the session file are swapped for links under the names the save will use.
// Opening those names for writing would follow the links and overwrite the targets, whereas
// renaming a finished file over them replaces the links themselves.
TEST(SessionSafety, LinksInTheSessionFolderAreReplacedNeverWrittenThrough) {
  fixtures::TempDir dir;
  const std::string path = dir / "S.sesx";
  ASSERT_TRUE(session::save(two_clips(), path).ok());
  const std::string victim = dir / "victim", victim2 = dir / "victim2";
  fixtures::write_file(victim, {'k', 'e', 'e', 'p'});
  fixtures::write_file(victim2, {'m', 'e'});
  const fs::path wav = dir / "S Files/Kept 1.wav";
  fs::remove(wav);
  fs::create_symlink(victim, wav);
  fs::remove(path);
  fs::create_symlink(victim2, path);

  ASSERT_TRUE(session::save(two_clips(), path).ok());
  EXPECT_EQ(fixtures::read_file(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(fixtures::read_file(victim2), (std::vector<uint8_t>{'m', 'e'}));
  EXPECT_FALSE(fs::is_symlink(wav));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(session::load(path, 44100).ok());

  // A clip folder that is itself a link is refused.
  fixtures::TempDir elsewhere;
  // The session name decides the clip folder: O.sesx uses O Files, which is made a link before the
  // save. The target folder must stay empty, so the refusal has to come before any clip is
  // written.
  const std::string other = dir / "O.sesx";
  fs::create_directory_symlink(elsewhere.path, dir / "O Files");
  Status s = session::save(two_clips(), other);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("symbolic link"), std::string::npos) << s.error();
  EXPECT_TRUE(elsewhere.names().empty());
}

TEST(SessionSafety, AReadOnlyFolderFailsTheSaveAndChangesNothing) {
  // Root is not held back by permission bits, so the save has to run as another user for the
  // read-only mode to have an effect.
  auto user = fixtures::unprivileged_user();
  if (!user) GTEST_SKIP() << "running as root and no unprivileged user (nobody) exists";
  fixtures::TempDir dir;
  const std::string path = dir / "S.sesx";
  ASSERT_TRUE(session::save(two_clips(), path).ok());
  fixtures::give_to(*user, dir.path);
  // The folders are read-only, the files in them writable.
  for (const fs::path& f : {fs::path(dir.path), fs::path(dir / "S Files")}) ::chmod(f.c_str(), 0555);
  // With mode 0555 no entry can be created, renamed or removed, yet the files could still be
  // overwritten in place. Only a comparison of contents would show a save that did so.
  const auto before = snapshot(dir.path);

  multitrack::Project q = two_clips();
  // The gain changes the session document and the added clip needs a new sound file, so this save
  // has work to do in both folders.
  q.tracks[0].clips[0].gain_db = -3.0f;
  q.add_clip(0, "New", tone(1, 100, 44100, 9), 5000);
  std::string message;
  // The result is passed back as a number: 0 if the save succeeded, 1 if it failed with the
  // expected message, 2 if it failed with another.
  const int st = fixtures::run_as(*user, [&] {
    Status s = session::save(q, path);
    return s.ok() ? 0 : s.error().find("Cannot write in") != std::string::npos ? 1 : 2;
  });
  // Write permission returns before the checks, so the folders can be cleared whatever the checks
  // find.
  for (const fs::path& f : {fs::path(dir.path), fs::path(dir / "S Files")}) ::chmod(f.c_str(), 0755);
  EXPECT_EQ(st, 1) << "the save fails, saying where it could not write";
  EXPECT_EQ(snapshot(dir.path), before) << "every file as it was";
}

TEST(SessionSafety, LeftoversOfAKilledSaveGoAtTheNextStart) {
  fixtures::TempDir home;
  // Set before the fork so that the child inherits it and both processes use the same cache
  // folder, apart from the user's own.
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  fixtures::TempDir dir;
  // A writer that dies before it commits leaves its temporary file.
  const pid_t pid = ::fork();
  if (pid == 0) {
    fileio::ReplaceFile f(dir / "a.wav");
    // The file is written and finished but not committed. Leaving through _exit skips the
    // destructor of f, which therefore gets no chance to tidy up.
    if (!f.open().ok() || !f.write("xx", 2).ok() || !f.finish().ok()) ::_exit(1);
    ::_exit(0);
  }
  int wst = 0;
  ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  std::vector<std::string> parts = dir.names();
  ASSERT_EQ(parts.size(), 1u);
  const std::string dead = dir / parts[0];
  // One of the same kind still being written by this process, and one of a dead
  // writer made after the program started.
  fileio::ReplaceFile live(dir / "b.wav");
  ASSERT_TRUE(live.open().ok());
  // Built in the form of a temporary name: a dot, the target name, the writer's process id, a
  // suffix and .part. The id is that of the child already waited for, so it stands for a dead
  // writer.
  const std::string young = dir / ("." + std::string("c.wav.") + std::to_string(pid) + "-0000abcd.part");
  fixtures::write_file(young, {1});
  // A fixed start time, with the file times set relative to it, keeps the outcome independent of
  // the clock.
  const int64_t started = 1'000'000'000;
  auto set_mtime = [](const std::string& f, int64_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  };
  // A leftover goes only if its writer is dead and it is older than the start. The first file
  // meets both conditions. The second has a dead writer but is 5 seconds too young, and the one
  // for b.wav is an hour old but its writer is this process.
  set_mtime(dead, started - 3600);
  set_mtime(young, started + 5);
  for (const std::string& n : dir.names())
    if (n.starts_with(".b.wav.")) set_mtime(dir / n, started - 3600);

  fileio::remove_stale_parts(started);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(young));
  // The two that remain are the young file and the one held by live.
  EXPECT_EQ(dir.names().size(), 2u) << "the running writer's file stays";
}

TEST(SessionSafety, ASessionTheReaderWouldRefuseIsNotWritten) {
  fixtures::TempDir dir;
  multitrack::Project p = multitrack::Project::empty(44100, 2, 32);
  // Long names take the document past what the reader takes with few tracks.
  const std::string name(300000, 'n');
  // 1000 tracks with names of 300,000 characters make 300 million characters of names alone.
  for (size_t i = 0; i < 1000; ++i) p.add_track(name);
  Status s = session::save(p, dir / "Big.sesx");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("too large to be saved"), std::string::npos) << s.error();
  EXPECT_TRUE(dir.names().empty()) << "not even the clip folder";
}

namespace {

// The sounds of a loaded session's clips, in track and clip order.
std::vector<audio::Buffer> clip_sounds(const std::string& path) {
  std::vector<audio::Buffer> out;
  Result<session::Opened> o = session::load(path, 44100);
  // A session that fails to load or lacks a file gives an empty list, which equals neither
  // expected list, so the caller needs no separate error check.
  if (!o.ok() || !o->missing.empty()) return out;
  for (const multitrack::Track& t : o->project.tracks)
    for (const multitrack::Clip& c : t.clips)
      if (c.source) out.push_back(c.source->buf);
  return out;
}

// Uses the same order as clip_sounds so that the lists can be compared by index. Each clip must
// have a source, which holds for the projects built in the test below.
std::vector<audio::Buffer> sounds_of(const multitrack::Project& p) {
  std::vector<audio::Buffer> out;
  for (const multitrack::Track& t : p.tracks)
    for (const multitrack::Clip& c : t.clips) out.push_back(c.source->buf);
  return out;
}

// Order, sample data and rate must all agree exactly, so a session that mixes old and new sounds
// matches neither list.
bool same(const std::vector<audio::Buffer>& a, const std::vector<audio::Buffer>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].chans != b[i].chans || a[i].rate != b[i].rate) return false;
  return true;
}

}  // namespace

// A save killed before any step of putting its files in place (keeping each
// earlier file, renaming each new one, settling) leaves, once the next start
// has looked, either the whole earlier session with its sounds or the whole new
// one, and nothing of ours beside them.
TEST(SessionSafety, ASaveKilledAtAnyStepOfItsCommitLeavesTheOldSessionOrTheNew) {
  fixtures::TempDir home;
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  multitrack::Project old_p = multitrack::Project::empty(44100, 2, 32);
  old_p.add_track("T");
  // One and Two exist in both projects with different sounds, so their files are replaced, while
  // Three exists only in the new one. This covers both the replacing and the adding of a file.
  old_p.add_clip(0, "One", tone(1, 300, 44100, 1), 0);
  old_p.add_clip(0, "Two", tone(2, 200, 44100, 2), 400);
  multitrack::Project new_p = multitrack::Project::empty(44100, 2, 32);
  new_p.add_track("T");
  new_p.add_clip(0, "One", tone(2, 250, 44100, 7), 0);
  new_p.add_clip(0, "Two", tone(1, 350, 44100, 8), 300);
  new_p.add_clip(0, "Three", tone(1, 150, 44100, 9), 900);
  const std::vector<audio::Buffer> old_s = sounds_of(old_p), new_s = sounds_of(new_p);

  // The steps of one save, counted once.
  std::vector<std::string> steps;
  {
    fixtures::TempDir dir;
    ASSERT_TRUE(session::save(old_p, dir / "S.sesx").ok());
    fileio::COMMIT_STEP = [&](std::string_view s, const std::string& t) {
      steps.push_back(fmt::format("{} {}", s, fs::path(t).filename().string()));
    };
    ASSERT_TRUE(session::save(new_p, dir / "S.sesx").ok());
    // The hook is cleared because the saves in the loop below run in this process too, and would
    // otherwise go on adding to the list that bounds the loop.
    fileio::COMMIT_STEP = nullptr;
  }
  // Each of three replaced files is kept and renamed; the new one only renamed; then settled.
  ASSERT_EQ(steps.size(), 8u) << fmt::format("{}", fmt::join(steps, ", "));
  // The count is 3 × 2 for the two old sounds and the session file, plus 1 for Three and 1 for
  // settling, which makes 8.
  EXPECT_EQ(steps.back(), "settle S.sesx");

  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("killed before " + steps[k]);
    fixtures::TempDir dir;
    const std::string path = dir / "S.sesx";
    ASSERT_TRUE(session::save(old_p, path).ok());
    ASSERT_TRUE(same(clip_sounds(path), old_s));
    const pid_t pid = ::fork();
    if (pid == 0) {
      size_t n = 0;
      // The hook is set only in the child, so the parent's saves run through. With k = 0 the child
      // stops before the first step. Status 0 means the chosen step was reached, and 1 means the
      // save returned without reaching it.
      fileio::COMMIT_STEP = [&](std::string_view, const std::string&) {
        if (n++ == k) ::_exit(0);  // as a kill would stop it: no unwinding, no clean-up
      };
      (void)session::save(new_p, path);
      ::_exit(1);
    }
    int wst = 0;
    ASSERT_EQ(::waitpid(pid, &wst, 0), pid);
    ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << "the child stopped at the step";

    // The next start.
    fileio::remove_stale_parts(int64_t(std::time(nullptr)) + 10);
    // The start time passed above lies ten seconds ahead, so files the child has just left count
    // as older than the start.
    const std::vector<audio::Buffer> got = clip_sounds(path);
    const bool is_old = same(got, old_s), is_new = same(got, new_s);
    EXPECT_TRUE(is_old || is_new) << "a whole session with its own sounds";
    // Until the session file is in place the earlier session stands.
    EXPECT_EQ(is_new, k == steps.size() - 1);
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.starts_with(".")) << "left behind: " << n;
    }
    // Three 3.wav may already have been renamed into place before the kill. It has no earlier
    // version to restore, so going back to the old session means removing it.
    if (is_old) EXPECT_FALSE(fs::exists(dir / "S Files/Three 3.wav")) << "no sound of the new session";
    ASSERT_TRUE(session::save(new_p, path).ok()) << "and the next save goes through";
    EXPECT_TRUE(same(clip_sounds(path), new_s));
  }
}
