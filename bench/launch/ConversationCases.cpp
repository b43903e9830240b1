// Conversations of 10, 100 and 1,000 install commands, each for a package the registry does not
// know yet: the CPU time each exchange added costs between 10 and 100 commands against between
// 100 and 1,000, and the peak of the longest.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "bench/launch/LaunchCases.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

std::vector<Case> LaunchCases::conversationCases(const std::string& beaconer) {
  std::vector<Case> cases;
  for (const Talk& talk : kTalks) {
    cases.push_back({talk.name,
                     {beaconer},
                     [this, talk] { enqueueConversation(talk.commands); },
                     [this, talk] { conversed(talk.commands); }});
  }
  return cases;
}

void LaunchCases::enqueueConversation(int commands) {
  forgetPackages();
  fs::create_directories(runnerInput_);
  for (int i = 0; i < commands; ++i) {
    const std::string uuid = "INSTALL-" + std::to_string(++installs_);
    home_.server().enqueueCheckin(
        *CheckinAnswers::install(uuid, "hash-" + uuid,
                                 {{"com.example.conversation" + std::to_string(i), "1.0", "Tool",
                                   packageURL_, ovTestSHA256Hex(zip_)}}));
  }
  force();
}

void LaunchCases::conversed(int commands) {
  answered();
  if (home_.server().checkinExchanges().size() != exchanges_ + commands + 1) {
    throw std::runtime_error("a conversation did not exchange once per command");
  }
  sent();
  // As the next launch reads the registry: its file and journal.
  if (OVPackageLedger(settings_).records().size() != static_cast<size_t>(commands)) {
    throw std::runtime_error("a conversation did not add every package to the registry");
  }
}

// What each exchange a conversation adds costs, between two lengths of conversation: the
// launch's fixed cost, spread over every exchange, would hide a cost per exchange that grows.
void printConversationGoals(const std::vector<Case>& cases, int rounds) {
  auto cpu = [&](size_t talk, size_t round) {
    return figureOf(cases[kFirstConversation + talk].samples[round], Measure::Cpu);
  };
  auto addedPerExchange = [&](size_t shorter, size_t longer, size_t round) {
    const int added = kTalks[longer].commands - kTalks[shorter].commands;
    return (cpu(longer, round) - cpu(shorter, round)) / added;
  };
  std::vector<double> growth;
  std::vector<double> peaks;
  const size_t last = kFirstConversation + std::size(kTalks) - 1;
  for (size_t round = 0; round < roundsOf(cases, kFirstConversation, last); ++round) {
    growth.push_back(addedPerExchange(1, 2, round) / addedPerExchange(0, 1, round));
    peaks.push_back(figureOf(cases[last].samples[round], Measure::Peak) / 1024.0);
  }
  std::printf(
      "  CPU per added exchange: %.2f ms from 10 to 100 commands, %.2f ms from 100 to 1000 "
      "(medians of %d)\n",
      (cases[kFirstConversation + 1].cpu - cases[kFirstConversation].cpu) / 90,
      (cases[last].cpu - cases[kFirstConversation + 1].cpu) / 900, rounds);
  printRoundRatios("CPU per added exchange, 100->1000 / 10->100", growth, 1.2, true);
  std::sort(peaks.begin(), peaks.end());
  const double peak = peaks[peaks.size() / 2];
  std::printf("  %-58s %6.2f   (goal: under 25 MiB, %s; rounds %.2f to %.2f)\n",
              "peak of 1000 commands, MiB", peak, goalVerdict(peak < 25.0), peaks.front(),
              peaks.back());
}

void printConversationInstructionGoals(const std::vector<double>& counts) {
  const double early = (counts[kFirstConversation + 1] - counts[kFirstConversation]) / 90;
  const double late = (counts[kFirstConversation + 2] - counts[kFirstConversation + 1]) / 900;
  std::printf(
      "  instructions per added exchange: %.0f from 10 to 100 commands, %.0f from 100 to "
      "1000\n",
      early, late);
  printRatio("instructions per added exchange, 100->1000 / 10->100", late / early, 1.2);
}
