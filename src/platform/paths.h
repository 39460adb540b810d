// Where the program keeps its files, after the XDG base-directory rules.
// Every folder and file path of the program comes from here; nothing is created.
#pragma once
#include <filesystem>
#include <optional>

namespace platform::paths {

namespace fs = std::filesystem;

// The user's home: $HOME when it is an absolute path, else the home the user
// database gives; nothing when neither names one.
std::optional<fs::path> home_folder();
// home_folder(), or when there is none "/nonexistent" (the system's name for a
// home that is not there): never a path relative to the working folder.
fs::path home();

// $XDG_CONFIG_HOME/Quillon, else ~/.config/Quillon.
fs::path config_dir();
// $XDG_DATA_HOME/Quillon, else ~/.local/share/Quillon.
fs::path data_dir();
// $XDG_CACHE_HOME/Quillon, else ~/.cache/Quillon.
fs::path cache_dir();
// cache_dir() when it rests on a folder that exists by name ($XDG_CACHE_HOME or
// a home), else nothing: a cache is then neither read nor written.
std::optional<fs::path> known_cache_dir();

// The preferences file: config_dir()/prefs.txt.
fs::path prefs_file();
// data_dir()/Autosave and data_dir()/Backups.
fs::path autosave_dir();
fs::path backups_dir();
// data_dir()/sessions-written.txt: the marks of the session files the program wrote.
fs::path written_sessions_file();
// $QUILLON_MODEL_DIR unchanged when set and not empty, else data_dir()/Models.
fs::path models_dir();
// data_dir()/bin, for helper programs the application installs.
fs::path bin_dir();
// cache_dir()/manual.
fs::path manual_cache_dir();

// The user's Downloads and Music folders: $XDG_DOWNLOAD_DIR / $XDG_MUSIC_DIR, else
// the entry of user-dirs.dirs in the config home, else ~/Downloads and ~/Music.
fs::path downloads_dir();
fs::path music_dir();

}  // namespace platform::paths
