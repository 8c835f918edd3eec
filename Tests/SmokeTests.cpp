#include "LogCapture.h"

#include <NativeInternal.h>

using namespace QvTest;

class Smoke : public LayerTest
{
};

TEST_F(Smoke, LogLineReachesCallback)
{
    LogPrintf("Cannot map kernel file: %d", 2);
    ASSERT_EQ(LogLines(), std::vector<std::string>{"Cannot map kernel file: 2"});
}
