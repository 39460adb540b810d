#include "base/i18n.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LangGuard {
  explicit LangGuard(i18n::Lang l) { i18n::LANG = l; }
  ~LangGuard() { i18n::LANG = i18n::Lang::En; }
};

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Kept first: in a run of the whole binary nothing before it has looked up French.
TEST(I18n, EnglishNeverBuildsTheFrenchMap) {
  ASSERT_EQ(i18n::LANG.load(), i18n::Lang::En);
  for (const auto& p : i18n::table()) EXPECT_EQ(i18n::tr(p.en), p.en);
  const char* file = "File";
  EXPECT_EQ(i18n::tr(file), file);
  EXPECT_EQ(i18n::tr("not in the table"), std::string_view("not in the table"));
  EXPECT_FALSE(i18n::french_map_built());
}

TEST(I18n, TableHasUniqueKeysAndFullFrench) {
  auto t = i18n::table();
  ASSERT_GE(t.size(), 801u);
  std::set<std::string_view> keys;
  for (const auto& p : t) {
    EXPECT_TRUE(keys.insert(p.en).second) << "duplicate key: " << p.en;
    EXPECT_FALSE(p.en.empty());
    EXPECT_FALSE(p.fr.empty()) << p.en;
    EXPECT_TRUE(valid_utf8(p.en)) << p.en;
    EXPECT_TRUE(valid_utf8(p.fr)) << p.en;
    // Texts are literals: NUL-terminated, so toolkit calls can take them as C strings.
    EXPECT_EQ(p.fr.data()[p.fr.size()], '\0');
    // Composed texts are translated piece by piece: no entry carries a placeholder.
    EXPECT_EQ(p.en.find('{'), std::string_view::npos) << p.en;
    EXPECT_EQ(p.fr.find('{'), std::string_view::npos) << p.en;
  }
  EXPECT_EQ(t.front().en, "File");
  EXPECT_EQ(t[150].en, "Ready");
}

TEST(I18n, FrenchTypography) {
  const std::string nbsp = "\u00a0";
  for (const auto& p : i18n::table()) {
    std::string fr(p.fr);
    for (size_t i = 0; i < fr.size(); ++i) {
      char c = fr[i];
      if (c != ':' && c != ';' && c != '?' && c != '!') continue;
      // Every high sign follows a no-break space, never a plain one or a letter.
      EXPECT_TRUE(i >= 2 && fr.compare(i - 2, 2, nbsp) == 0) << p.en << " -> " << fr;
    }
    EXPECT_EQ(fr.find('\''), std::string::npos) << "typographic apostrophe expected: " << fr;
    // The same ending "…" (and leading space of fragments) as the English key.
    auto ends_ellipsis = [](std::string_view s) { return s.size() >= 3 && s.substr(s.size() - 3) == "…"; };
    EXPECT_EQ(ends_ellipsis(p.en), ends_ellipsis(p.fr)) << p.en << " -> " << fr;
    EXPECT_EQ(p.en.front() == ' ', p.fr.front() == ' ') << p.en;
    // Keyboard signs and arrows are kept.
    for (std::string_view sym : {"⌫", "→", "−", "▶", "■", "✔", "›", "(+)", "Ctrl+O", "Alt+"}) {
      auto count = [&](std::string_view s) {
        size_t n = 0;
        for (size_t at = s.find(sym); at != std::string_view::npos; at = s.find(sym, at + sym.size())) ++n;
        return n;
      };
      EXPECT_EQ(count(p.en), count(p.fr)) << sym << " in " << p.en;
    }
  }
}

TEST(I18n, KeysUseTheLinuxWording) {
  auto names_mac = [](std::string_view s) {
    for (std::string_view w : {"macOS", "Finder", "disk image", "⌘", "⌥", "⌃", "⇧"})
      if (s.find(w) != std::string_view::npos) return true;
    for (size_t at = s.find("Mac"); at != std::string_view::npos; at = s.find("Mac", at + 1)) {
      bool word_end = at + 3 == s.size() || !std::isalpha(static_cast<unsigned char>(s[at + 3]));
      bool word_start = at == 0 || !std::isalpha(static_cast<unsigned char>(s[at - 1]));
      if (word_start && word_end) return true;
    }
    return false;
  };
  for (const auto& p : i18n::table()) {
    EXPECT_FALSE(names_mac(p.en)) << p.en;
    EXPECT_FALSE(names_mac(p.fr)) << p.fr;
  }
  LangGuard fr(i18n::Lang::Fr);
  EXPECT_EQ(i18n::tr(std::string_view("Show in File Manager")), "Afficher dans le gestionnaire de fichiers");
  EXPECT_EQ(i18n::tr(std::string_view("Same as system")), "Comme le système");
  EXPECT_EQ(i18n::tr(std::string_view("or open them with Ctrl+O.")), "ou les ouvrir avec Ctrl+O.");
  EXPECT_EQ(i18n::tr(std::string_view("Translating on this computer…")), "Traduction sur cet ordinateur…");
}

TEST(I18n, FrenchLookup) {
  LangGuard fr(i18n::Lang::Fr);
  struct Row {
    const char* en;
    const char* fr;
  };
  const Row rows[] = {
      {"File", "Fichier"},
      {"Edit", "Édition"},
      {"View", "Affichage"},
      {"Controls", "Contrôles"},
      {"Effects", "Effets"},
      {"Generate", "Générer"},
      {"Analyze", "Analyse"},
      {"Multitrack", "Multipiste"},
      {"Help", "Aide"},
      {"About Quillon", "À propos de Quillon"},
      {"Quit Quillon", "Quitter Quillon"},
      {"Quillon AI Tools", "Outils Quillon IA"},
      {"OK", "OK"},
      {"Cancel", "Annuler"},
      {"Apply", "Appliquer"},
      {"Reset", "Réinitialiser"},
      {"Undo", "Annuler"},
      {"Record", "Enregistrer"},
      {"Save", "Enregistrer"},
      {"Ready", "Prêt"},
      {"No file", "Aucun fichier"},
      {"Decimal", "Décimal"},
      {"Tempo", "Tempo"},
      {"beat markers", "marqueurs de temps"},
      {"Copied", "Copié"},
      {"Detect Beats", "Détecter les temps"},
      {"Master", "Général"},
      {"The sound is too short to find a tempo (2 seconds at least)",
       "Le son est trop court pour trouver un tempo (2 secondes au moins)"},
      {"DTMF Sequence (Valid chars: 1234567890#*ABCD,)",
       "Séquence DTMF (caractères valides\u00a0: 1234567890#*ABCD,)"},
      {"Engine:", "Moteur\u00a0:"},
      {"Selection:", "Sélection\u00a0:"},
      {"Mix → Editor", "Mixage → éditeur"},
      {"− Track", "− Piste"},
      {"Zoom", "Zoom"},
      {" · installed", " · installé"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(i18n::tr(r.en), r.fr) << r.en;
    EXPECT_EQ(i18n::tr(std::string_view(r.en)), std::string_view(r.fr)) << r.en;
  }
  EXPECT_TRUE(i18n::french_map_built());

  // Exact, case-sensitive, whole-text matches only; misses give back the argument itself.
  for (const char* miss : {"File ", "file", " File", "FILE", "New...", "keyframes off",
                           "Already mono", ""}) {
    EXPECT_EQ(i18n::tr(miss), miss) << miss;
    std::string owned(miss);
    EXPECT_EQ(i18n::tr(std::string_view(owned)).data(), owned.data());
  }
  EXPECT_STREQ(i18n::tr("New…"), "Nouveau…");
  EXPECT_EQ(i18n::tr(static_cast<const char*>(nullptr)), nullptr);
  // Every entry comes back through the map as its own French text.
  for (const auto& p : i18n::table()) EXPECT_EQ(i18n::tr(p.en).data(), p.fr.data()) << p.en;
}

TEST(I18n, SwitchingLanguageTakesEffectAtOnce) {
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(i18n::tr(std::string_view("Help")), "Aide");
  i18n::LANG = i18n::Lang::En;
  EXPECT_EQ(i18n::tr(std::string_view("Help")), "Help");
  EXPECT_TRUE(i18n::french_map_built());  // kept for the next switch
  i18n::LANG = i18n::Lang::Fr;
  EXPECT_EQ(i18n::tr(std::string_view("Help")), "Aide");
  i18n::LANG = i18n::Lang::En;
}

TEST(I18n, ConcurrentFirstFrenchLookups) {
  LangGuard fr(i18n::Lang::Fr);
  std::vector<std::thread> threads;
  std::vector<const char*> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = i18n::tr("Preferences…"); });
  for (auto& t : threads) t.join();
  for (const char* g : got) EXPECT_STREQ(g, "Préférences…");
}

}  // namespace
