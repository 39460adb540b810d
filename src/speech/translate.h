// Translating transcript lines through the helper program quillon-translate.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "speech/apertium_routes.h"
#include "speech/speech.h"

namespace translate {

// Starts a background job ("Translating into {}…") whose result is a Translation
// with one line per line given, or an explained error. It cannot be stopped.
speech::Job translate(std::vector<std::string> lines, std::string source, std::string target);
// The exchange with the helper; `source` has been through helper_code. Equal primary
// subtags give the lines back without running anything. `chain`, when given, gets
// the language codes the helper went through ("en", "es", "fr"), if it said.
Result<std::vector<std::string>> run(const std::vector<std::string>& lines,
                                     const std::string& source, const std::string& target,
                                     std::vector<std::string>* chain = nullptr);
// "English → Spanish → French (Apertium)", the job's log line for a chain.
std::string chain_label(const std::vector<std::string>& codes);
// The user's message for an error of run; `source` as the caller gave it.
std::string explain(const std::string& error, const std::string& source,
                    const std::string& target);
// "auto" for "", "zh-Hans" for "zh", any other code unchanged.
std::string helper_code(const std::string& code);
// English display names; lang_label falls back to target_name, then to the names
// of the pivot languages, then to the code.
std::string lang_label(const std::string& code);
std::string target_name(const std::string& code);
// The source codes a transcript may have, "auto" first.
std::vector<std::string> source_codes();

// Asks for the translation languages window, listing what can be reached from
// `source` (empty: English); the application opens it on its next frame. Nothing
// is installed or run.
void open_settings(std::string source = {});
// The pending request of open_settings, taken out.
std::optional<std::string> take_settings_request();

// How a target is reached from a source on this machine.
apertium::Route reach(const std::string& source, const std::string& target);
// $QUILLON_TRANSLATE, else bin_dir()/quillon-translate, written from the embedded
// copy whenever it is missing or differs.
Result<std::string> helper_path();

// The request as sent: a JSON array of strings without spaces.
std::string request_json(const std::vector<std::string>& lines);
// The answer's strings, or "FAILED: …" for a malformed answer or the wrong count.
Result<std::vector<std::string>> read_answer(const std::string& out, size_t expected);

// The helper's bytes, embedded at build time.
std::string_view embedded_helper();

}  // namespace translate
