/*
 * Runs the share flow against a delegate that logs each call together with the last state recorded
 * at that moment. One string per call thus proves both what was asked and that the matching phase
 * was published first. The fixture wires model, delegate and StateRecorder together, and
 * describe() flattens a state into one line for comparison.
 */
#include "viewmodels/receive_share_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using view_model_testing::StateRecorder;

// Records each call together with the state the model had published by then.
class recordingReceiveShareDelegate final : public ReceiveShareDelegate {
 public:
  void AcceptRequested(const std::string& link) override { add("accept [" + link + "]"); }
  void CancelRequested() override { add("cancel"); }
  void LoadRequested(const std::string& link) override { add("load [" + link + "]"); }

  std::vector<std::string> calls;
  std::function<std::string()> seen;

 private:
  // Without a seen callback just the call itself is logged. With one, the state is read during the
  // call, not afterwards, which is what makes the order visible.
  void add(std::string line) { calls.push_back(line + (seen ? " after " + seen() : "")); }
};

// Gives phase, link, name, the word "uploads" if allowed, the collection id and then any message,
// as in "RECEIVE_SHARE_PHASE_ERROR [L] [Rome] uploads 0 Share expired".
std::string describe(const ReceiveShareViewModel::State& s) {
  return ReceiveSharePhase_Name(s->phase()) + " [" + s->shareurl() + "] [" + s->sharename() + "] " +
         (s->allowuploads() ? "uploads " : "") + std::to_string(s->collectionid()) +
         (s->errormessage().empty() ? "" : " " + s->errormessage());
}

ReceiveShareEvent button(const std::string& name) {
  ReceiveShareEvent e;
  e.mutable_buttonpressed()->set_button(name);
  return e;
}

class ReceiveShareViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vm->SetDelegate(delegate);
    rec = std::make_unique<StateRecorder<ReceiveShareState>>(*vm);
    // Set after the recorder exists, since the callback reads it. "nothing" covers a call made
    // before any state was recorded, where Last() would have no state to return.
    delegate->seen = [this] { return rec->Count() ? describe(rec->Last()) : std::string("nothing"); };
  }

  std::shared_ptr<ReceiveShareViewModel> vm = NewReceiveShareViewModel();
  std::shared_ptr<recordingReceiveShareDelegate> delegate = std::make_shared<recordingReceiveShareDelegate>();
  // Declared after the model, so it is destroyed first, while the model it was attached to is
  // still there.
  std::unique_ptr<StateRecorder<ReceiveShareState>> rec;
};

TEST_F(ReceiveShareViewModelTest, TheFlowFromLinkToAcceptedAlbum) {
  vm->SetOpenUrl("https://x/s#k");
  EXPECT_THAT(delegate->calls, ElementsAre("load [https://x/s#k] after RECEIVE_SHARE_PHASE_LOADING [https://x/s#k] [] 0"));
  vm->SetPreview("Rome", true);
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_PREVIEW [https://x/s#k] [Rome] uploads 0");
  vm->HandleEvent(button("accept"));
  EXPECT_EQ(delegate->calls.back(),
            "accept [https://x/s#k] after RECEIVE_SHARE_PHASE_ACCEPTING [https://x/s#k] [Rome] uploads 0");
  vm->SetAcceptSuccess(42);
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_SUCCESS [https://x/s#k] [Rome] uploads 42");

  // A new link clears the previous name, message and id before its preview arrives.
  vm->SetError("gone");
  vm->SetOpenUrl("https://x/t");
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_LOADING [https://x/t] [] 0");
  // Six changes give six states: link, preview, accept, success, error and the second link.
  EXPECT_EQ(rec->Count(), 6u);
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(ReceiveShareViewModelTest, ErrorsKeepNameAndLink) {
  vm->SetOpenUrl("L");
  vm->SetPreview("Rome", true);
  vm->SetError("Share expired");
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_ERROR [L] [Rome] uploads 0 Share expired");
  // A new preview clears the message and replaces the upload flag, so the flow can recover from an
  // error.
  vm->SetPreview("Rome", false);
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_PREVIEW [L] [Rome] 0");
}

TEST_F(ReceiveShareViewModelTest, ButtonsResetCancelAndIgnore) {
  vm->SetOpenUrl("L");
  vm->SetPreview("Rome", true);
  // Drops the "load" entry, so the later checks count just the calls made by buttons.
  delegate->calls.clear();

  // Unknown buttons and an event without one change nothing.
  vm->HandleEvent(button("ok"));
  vm->HandleEvent(ReceiveShareEvent());
  EXPECT_EQ(rec->Count(), 2u);
  EXPECT_TRUE(delegate->calls.empty());

  vm->HandleEvent(button("cancel"));
  EXPECT_THAT(delegate->calls, ElementsAre("cancel after RECEIVE_SHARE_PHASE_IDLE [] [] 0"));

  // A late answer after the cancel wins.
  vm->SetPreview("late", false);
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_PREVIEW [] [late] 0");

  // "accept" after a reset accepts the empty link.
  vm->HandleEvent(button("reset"));
  EXPECT_EQ(describe(rec->Last()), "RECEIVE_SHARE_PHASE_IDLE [] [] 0");
  vm->HandleEvent(button("accept"));
  EXPECT_EQ(delegate->calls.back(), "accept [] after RECEIVE_SHARE_PHASE_ACCEPTING [] [] 0");
  // The two calls are "cancel" and "accept"; "reset" does not reach the delegate.
  EXPECT_EQ(delegate->calls.size(), 2u);
}

}  // namespace
}  // namespace orvanta::viewmodels
