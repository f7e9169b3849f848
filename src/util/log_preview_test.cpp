/*
 * Runs log previews through tables of inputs and expected texts: masking, trimming, escaping,
 * cutting at the limit, and recognising prompts that ask for a secret. The session tracking behind
 * the last test is process-wide state, so its steps build on one another and must run in order.
 */
#include "util/log_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::util {
namespace {

TEST(LogPreview, MasksSecretsAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  // The limit of 240 counts code points after escaping. 239 x's and a line feed lose the line feed
  // to trimming, so nothing is cut; with a y behind it the line feed stays, its backslash becomes
  // character 240 and its n is dropped.
  const Case cases[] = {
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: Bearer <redacted>' x"},
      {"authorization=bearer   t0k", "authorization=bearer   <redacted>"},
      {"deploy --password hunter2 now", "deploy --password <redacted> now"},
      {"deploy --password=hunter2 now", "deploy --password=<redacted> now"},
      {"gh auth --token ghp_1 --api-key=k2 --auth-token x3",
       "gh auth --token <redacted> --api-key=<redacted> --auth-token <redacted>"},
      {"API_KEY=sk-123 run", "API_KEY=<redacted> run"},
      {"{\"api_key\": \"sk-9\"}", "{\"api_key\": \"sk-9\"}"},  // a quoted value is left
      {"api_key: sk-9, api-key=a1 apikey:b2",
       "api_key: <redacted> api-key=<redacted> apikey:<redacted>"},
      {"mysql password=p@ss secret=s3 Token : t4 auth_token=x",
       "mysql password=<redacted> secret=<redacted> Token : <redacted> auth_token=<redacted>"},
      {"password=abc\xff\xfe"
       "def tail",
       "password=<redacted> tail"},  // invalid bytes stay inside
      {"token\t=\tv1 --password\tpw2 --secret\nv3",
       "token\t=\t<redacted> --password\t<redacted> --secret\\n<redacted>"},
      {"{\"input_tokens\":12,\"output_tokens\":3}", "{\"input_tokens\":12,\"output_tokens\":3}"},
      {"  two\nlines\rend  ", "two\\nlines\\rend"},
      {"   ", ""},
      {"no secrets here", "no secrets here"},
      {std::string(241, 'x'), std::string(240, 'x') + "…"},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(239, 'x') + "\n", std::string(239, 'x')},
      {std::string(239, 'x') + "\ny", std::string(239, 'x') + "\\…"},
      {std::string(238, 'x') + "é€z", std::string(238, 'x') + "é€…"},
      {std::string(239, 'x') + "é€", std::string(239, 'x') + "é…"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogPreview(c.in), c.want) << c.in;
  // Masking alone neither trims nor escapes, so the line feed comes back raw.
  EXPECT_EQ(RedactLogSecrets("a --token t b\nc"), "a --token <redacted> b\nc");
}

// A long text is masked as far as its preview reaches, also when a secret crosses the point
// where the masking stops looking, or is longer than the preview.
TEST(LogPreview, LongTextsAreMaskedWhereverTheSecretIs) {
  const std::string longSecret(5000, 's');
  struct Case {
    std::string in, want;
  };
  // LogPreview first masks the leading 4096 bytes. In the second case they end right after
  // "token=", too short a preview once trimmed, so the whole text is masked. In the third the
  // masked text takes 200 + 7 + 10 + 1 = 218 characters, which leaves room for 22 b's. In the last
  // the head alone fills the preview, though the secret crosses its end.
  const Case cases[] = {
      {"password=" + longSecret + " tail", "password=<redacted> tail"},
      {std::string(4090, ' ') + "token=" + longSecret, "token=<redacted>"},
      {std::string(200, 'a') + " token=" + longSecret + " " + std::string(9000, 'b'),
       std::string(200, 'a') + " token=<redacted> " + std::string(22, 'b') + "…"},
      {std::string(4000, 'a') + " password=" + std::string(300, 'p') + " x",
       std::string(240, 'a') + "…"},
  };
  for (const auto& c : cases) {
    const std::string got = LogPreview(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    // Three letters, because "password" itself holds two.
    EXPECT_EQ(got.find("sss"), std::string::npos);
  }
}

TEST(LogPreview, SecretPrompts) {
  struct Case {
    std::string output;
    bool prompt;
  };
  // Only the text after the last CR or LF counts, and it must hold a prompt word and end with a
  // colon or with such a word.
  const Case cases[] = {
      {"Password:", true},
      {"Password: ", true},
      {"[sudo] password for alice: ", true},
      {"alice@host's password:", true},
      {"Password for 'https://me@example.com':", true},
      {"Enter passphrase for key '/home/a/.ssh/id_ed25519': ", true},
      {"Enter PEM pass phrase:", true},
      {"Enter passphrase", true},
      {"Paste your authentication token:", true},
      {"请输入密码：", true},
      {"log line\nlast build ok\r\nPassword: ", true},
      {"Password:\n", false},  // answered: the line has ended
      {"Password changed\n$ ", false},
      {"$ ", false},
      {"Enter your name:", false},
      {"password reset link sent", false},
      {"", false},
      {std::string(300, 'x') + "Password:", false},  // a line longer than any prompt
      {std::string(300, 'x') + "\nPassword:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecretPrompt(c.output), c.prompt) << c.output;
}

// Input after a session's password prompt is masked whole until its next output that is not one;
// other sessions are not affected.
TEST(LogPreview, InputAfterASecretPromptIsMaskedWhole) {
  struct Step {
    std::string session, outputTail, input, want;
  };
  const Step steps[] = {
      {"p1", "", "ls --token t1", "ls --token <redacted>"},
      {"p1", "[sudo] password for me: ", "hunter2\n", "<redacted>"},
      {"p2", "", "hunter2", "hunter2"},
      {"p1", "", "again", "<redacted>"},
      {"p1", "", "   ", ""},
      {"p1", "Sorry, try again.\nPassword: ", "hunter3", "<redacted>"},
      {"p1", "welcome\n$ ", "ls", "ls"},
      {" ", "Password:", "x", "x"},
  };
  for (const auto& s : steps) {
    // An empty tail stands for no new output. Passing it on would count as output that is no
    // prompt and clear the mark that the next input relies on.
    if (!s.outputTail.empty()) NoteSessionOutputTail(s.session, s.outputTail);
    EXPECT_EQ(InputLogPreview(s.session, s.input), s.want) << s.session << " " << s.input;
  }
  // The shell prompt after "welcome" cleared p1; p2 was never marked.
  EXPECT_FALSE(SessionAwaitsSecret("p1"));
  EXPECT_FALSE(SessionAwaitsSecret("p2"));
}

}  // namespace
}  // namespace quarvel::util
