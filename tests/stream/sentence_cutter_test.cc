#include "pkg/orchestrator/sentence_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orchestrator {
namespace {

struct Cut {
  std::vector<std::string> pieces;  // in order, the last from Finish
  size_t firstAfterPush = 0;        // the push (1-based) that completed the first piece; 0: Finish did
};

Cut cut(const std::vector<std::string>& chunks, SentenceCutter::Options options = {.firstClauseWords = 1000}) {
  SentenceCutter c(options);
  Cut out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    for (std::string& p : c.Push(chunks[i])) {
      if (out.pieces.empty()) out.firstAfterPush = i + 1;
      out.pieces.push_back(std::move(p));
    }
  }
  if (std::string last = c.Finish(); !last.empty()) out.pieces.push_back(last);
  return out;
}

TEST(SentenceCutterTest, CutsAtSentenceEndsOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"sentence ends", {"Hola. ¿Qué tal? ¡Muy bien! Y tú… Bueno"}, {"Hola.", "¿Qué tal?", "¡Muy bien!", "Y tú…", "Bueno"}},
      {"a line break", {"Primero\nSegundo\n\nTercero"}, {"Primero", "Segundo", "Tercero"}},
      {"runs of marks", {"¿¡En serio?! Sí... claro."}, {"¿¡En serio?!", "Sí...", "claro."}},
      {"closing quotes and brackets", {"Dijo «hola.» Luego (se fue.) Fin."}, {"Dijo «hola.»", "Luego (se fue.)", "Fin."}},
      {"numbers and times", {"Cuesta 3.5 euros y abre a las 10.30 horas. Hay 1,5 kilos."},
       {"Cuesta 3.5 euros y abre a las 10.30 horas.", "Hay 1,5 kilos."}},
      {"a number ends a sentence", {"Tengo 3. Tú tienes 4."}, {"Tengo 3.", "Tú tienes 4."}},
      {"abbreviations", {"El Sr. García y la Dra. Pérez traen pan, leche, etc. para ti. Vale."},
       {"El Sr. García y la Dra. Pérez traen pan, leche, etc. para ti.", "Vale."}},
      {"initials and e.g.", {"Lo escribió J. R. Tolkien, e.g. en inglés. Sí."},
       {"Lo escribió J. R. Tolkien, e.g. en inglés.", "Sí."}},
      {"no end at all", {"sin punto final"}, {"sin punto final"}},
      {"nothing but whitespace", {"  \n \t "}, {}},
      {"a mark not followed by a space is no end", {"Ver example.com ahora."}, {"Ver example.com ahora."}},
      {"tokens split anywhere", {"Ho", "la", ".", " ", "¿Qu", "é", " tal", "?", "\n"}, {"Hola.", "¿Qué tal?"}},
      {"a multi-byte character split across pushes",
       {"Hola \xF0\x9F", "\x98\x80. Adi\xC3", "\xB3s\xE2\x80", "\xA6 fin"}, {"Hola 😀.", "Adiós…", "fin"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cut(r.chunks).pieces, r.want);
  }
}

TEST(SentenceCutterTest, APieceIsGivenAsSoonAsItsEndIsCertain) {
  // The full stop alone could still be "3.5"; the space after it settles it.
  EXPECT_EQ(cut({"Son las 3", ".", " Y", " media."}).firstAfterPush, 3u);
  // A line break needs nothing after it.
  EXPECT_EQ(cut({"Hola\n", "mundo"}).firstAfterPush, 1u);
  // The answer's last sentence comes from Finish.
  EXPECT_EQ(cut({"Hola."}).firstAfterPush, 0u);
}

TEST(SentenceCutterTest, TheFirstPieceMayEndAtAClauseOnceLongEnough) {
  const SentenceCutter::Options opts{.firstClauseWords = 4};
  EXPECT_EQ(cut({"Bueno, la capital de Francia, como sabes, es París, y la de Italia, Roma. Sí, claro, eso."}, opts)
                .pieces,
            (std::vector<std::string>{"Bueno, la capital de Francia,", "como sabes, es París, y la de Italia, Roma.",
                                      "Sí, claro, eso."}))
      << "only the first piece ends at a clause, and not before it is long enough";
  EXPECT_EQ(cut({"Son exactamente 1,5 kilos de harina blanca. Sí."}, opts).pieces,
            (std::vector<std::string>{"Son exactamente 1,5 kilos de harina blanca.", "Sí."}))
      << "a decimal comma is no clause";
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"a colon", {"Te digo una cosa: mañana llueve. Sí."}, {"Te digo una cosa:", "mañana llueve.", "Sí."}},
      {"an em dash, split across pushes", {"Pues la verdad es que \xE2\x80", "\x94 no lo sé. Vale."},
       {"Pues la verdad es que \u2014", "no lo sé.", "Vale."}},
      {"a spaced hyphen", {"The short answer is - yes. Ok."}, {"The short answer is -", "yes.", "Ok."}},
      {"a hyphen inside a word is no clause", {"It is a well-known fact - sadly. Ok."},
       {"It is a well-known fact -", "sadly.", "Ok."}},
      {"too few words", {"Sure, it is three. Ok."}, {"Sure, it is three.", "Ok."}},
      {"the mark's end still to come", {"Ok so the thing is,"}, {"Ok so the thing is,"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cut(r.chunks, SentenceCutter::Options{}).pieces, r.want);
  }
}

TEST(SentenceCutterTest, StartsOverAfterFinish) {
  SentenceCutter c({.firstClauseWords = 2});
  EXPECT_EQ(c.Push("Hola, amigo mío, ¿qué tal?"), (std::vector<std::string>{"Hola, amigo mío,"}));
  EXPECT_EQ(c.Finish(), "¿qué tal?");
  EXPECT_EQ(c.Push("Otra, respuesta nueva. "), (std::vector<std::string>{"Otra, respuesta nueva."}))
      << "a new answer's first piece may end at a clause again; this one is still too short there";
  EXPECT_EQ(c.Finish(), "");
}

}  // namespace
}  // namespace orchestrator
