// docs/protocol.md's worked session, read out of the document and replayed
// against the real program on a free port: every byte a client sends there
// is sent, every byte the server answers there must come back, so the
// document cannot drift from the code.
//
// The document's ```csv block is the cities file the server loads; each
// ```hex block holds lines "NAME > HEX..." (NAME sends), "NAME < HEX..."
// (the server answers NAME) or "NAME < closed" (the server ends NAME's
// session), a `#` starting a comment. A name's first line connects it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/server/server_test_support.hpp"
#include "tests/server/tolmane_program.hpp"

namespace Kalvern::Tolmane {
namespace {

using Testing::Program;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Test_Client;
using Testing::Write_File;

struct Step {
  std::size_t Line = 0;  // in the document
  std::string Client;
  bool Sends = false;
  bool Closed = false;  // the server ends the session here
  std::vector<std::uint8_t> Bytes;
};

struct Document {
  std::string Cities;
  std::vector<Step> Steps;
};

[[noreturn]] void Bad(std::size_t line, const std::string& fault) {
  throw std::invalid_argument("docs/protocol.md line " + std::to_string(line) + ": " + fault);
}

Step Parse_Step(std::size_t number, std::string line) {
  if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  std::istringstream words(line);
  Step step;
  step.Line = number;
  std::string direction;
  if (!(words >> step.Client >> direction) || (direction != ">" && direction != "<")) {
    Bad(number, "expected NAME > HEX or NAME < HEX");
  }
  step.Sends = direction == ">";
  for (std::string word; words >> word;) {
    if (word == "closed" && !step.Sends && step.Bytes.empty()) {
      step.Closed = true;
      continue;
    }
    if (step.Closed || word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1]))) {
      Bad(number, "not a byte in hex: " + word);
    }
    step.Bytes.push_back(static_cast<std::uint8_t>(std::stoi(word, nullptr, 16)));
  }
  if (step.Bytes.empty() && !step.Closed) Bad(number, "no bytes");
  return step;
}

Document Read_Document(const std::string& text) {
  Document document;
  std::istringstream lines(text);
  std::string line;
  std::string block;  // the fence's language while inside one
  bool inside = false;
  for (std::size_t number = 1; std::getline(lines, line); ++number) {
    if (line.rfind("```", 0) == 0) {
      inside = !inside;
      block = inside ? line.substr(3) : "";
      continue;
    }
    if (!inside) continue;
    if (block == "csv") document.Cities += line + "\n";
    if (block == "hex" && !line.empty()) document.Steps.push_back(Parse_Step(number, line));
  }
  return document;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
    text += (i % 16 == 0 ? (i == 0 ? "" : "\n") : " ") + std::string(byte);
  }
  return text;
}

const Document& Protocol_Document() {
  static const Document document =
      Read_Document(Read_File(std::string(KALVERN_SOURCE_DIR) + "/docs/protocol.md"));
  return document;
}

TEST(Protocol_Document, Its_Worked_Session_Is_What_The_Server_Answers) {
  const Document& document = Protocol_Document();
  ASSERT_FALSE(document.Cities.empty()) << "no ```csv block";
  ASSERT_FALSE(document.Steps.empty()) << "no ```hex block";
  Temp_Dir folder;
  Write_File(folder.File("data/worldcitiespop.txt"), document.Cities);
  Program server(folder, {}, {{"TOLMANE_LISTEN", "127.0.0.1:0"}});
  const std::uint16_t port = server.Listening_Port();
  ASSERT_NE(port, 0) << server.Errors();

  std::map<std::string, std::unique_ptr<Test_Client>> clients;
  const auto& steps = document.Steps;
  for (std::size_t i = 0; i < steps.size();) {
    const Step& step = steps[i];
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(step.Line));
    std::unique_ptr<Test_Client>& client = clients[step.Client];
    if (!client) client = std::make_unique<Test_Client>(port);
    // The lines of one message, as one run of bytes.
    std::vector<std::uint8_t> bytes;
    std::size_t next = i;
    while (next < steps.size() && steps[next].Client == step.Client &&
           steps[next].Sends == step.Sends && !steps[next].Closed) {
      bytes.insert(bytes.end(), steps[next].Bytes.begin(), steps[next].Bytes.end());
      ++next;
    }
    if (step.Closed) {
      EXPECT_TRUE(client->Closed_By_Peer()) << step.Client << "'s session goes on";
      i = next + 1;
      continue;
    }
    i = next;
    if (step.Sends) {
      client->Send_Bytes(bytes);
      continue;
    }
    std::vector<std::uint8_t> answer(bytes.size());
    try {
      Get_Exact(client->In(), answer.data(), answer.size());
    } catch (const std::exception& failure) {
      FAIL() << step.Client << " expected " << bytes.size() << " bytes: " << failure.what();
    }
    ASSERT_EQ(Hex(answer), Hex(bytes)) << step.Client << "'s answer";
  }
  clients.clear();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Exit_Status(), 0) << server.Errors();
}

// The reader itself: what it refuses points at the line.
TEST(Protocol_Document, A_Line_That_Is_Not_A_Step_Is_Refused_With_Its_Number) {
  const struct {
    const char* text;
    const char* fault;
  } cases[] = {
      {"```hex\nalice > 00 0g\n```\n", "line 2: not a byte in hex: 0g"},
      {"```hex\nalice 00\n```\n", "line 2: expected NAME > HEX"},
      {"```hex\nalice >\n```\n", "line 2: no bytes"},
      {"text\n```hex\nalice > 00 # ok\nalice < closed 01\n```\n", "line 4: not a byte in hex: 01"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.text);
    try {
      Read_Document(one.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(one.fault), std::string::npos) << refusal.what();
    }
  }
  const Document document = Read_Document("```csv\na,b\n```\n```hex\nbob > 00 01  # x ab\n```\n");
  EXPECT_EQ(document.Cities, "a,b\n");
  ASSERT_EQ(document.Steps.size(), 1U);
  EXPECT_EQ(document.Steps[0].Bytes, (std::vector<std::uint8_t>{0, 1}));
}

}  // namespace
}  // namespace Kalvern::Tolmane
