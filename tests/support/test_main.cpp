// Test main: every test starts from a fresh model, and any breach of the
// model's rules that the test did not expect fails it with the rule's name.
#include <gtest/gtest.h>

#include "platform/model.h"

namespace {

class ModelListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    tavmodel::ResetModel();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
    const uint64_t seed = tavmodel::ExplorerSeed();
    if (seed != 0) {
      ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message
                    << " [explorer seed " << seed
                    << "; replay with TAVMODEL_SEED=" << seed << "]";
    } else {
      ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
    }
  });
  ::testing::UnitTest::GetInstance()->listeners().Append(new ModelListener);
  return RUN_ALL_TESTS();
}
