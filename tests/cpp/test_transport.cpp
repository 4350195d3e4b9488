// The transport contract's error value and receive channel.
#include <gtest/gtest.h>

#include "grbl/transport/transport.hpp"

using namespace quillrace::grbl::transport;

TEST(TransportError, DisplayTexts) {
    EXPECT_EQ(TransportError::not_connected().display(), "not connected");
    EXPECT_EQ(TransportError::io("Broken pipe").display(), "connection error: Broken pipe");
}
