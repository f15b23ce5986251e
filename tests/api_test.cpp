// The interface dispatches through api_table rows that kernel initialisation fills.
#include <gtest/gtest.h>

#include "tolv.h"

TEST(ApiTable, InitFillsBothRowsAndLeavesFifthSlotEmpty) {
    tolv_init_kernels(1);
    for (int b = 0; b < 2; b++) {
        SCOPED_TRACE(b);
        EXPECT_NE(api_table[b].measure, nullptr);
        EXPECT_NE(api_table[b].create, nullptr);
        EXPECT_NE(api_table[b].destroy, nullptr);
        EXPECT_NE(api_table[b].encode, nullptr);
        EXPECT_EQ(api_table[b].reserved, nullptr);
    }
    EXPECT_NE(api_table[0].measure, api_table[1].measure);
}
