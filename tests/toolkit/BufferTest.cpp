/*
 * Tests toolkit::BufferRaw. assign copies bytes into the buffer's own block and follows them with
 * a terminating zero. setCapacity grows while keeping the content, or shrinks a large block and
 * cuts the content to fit. setSize accepts only sizes up to the capacity. The last tests check
 * assigning from the buffer's own bytes and reading the buffer through a Buffer::Ptr, where
 * capacity is reported by getCapacity.
 */
#include "toolkit/Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using toolkit::Buffer;
using toolkit::BufferRaw;

namespace {

struct AssignCase {
    const char *name;
    const char *data;
    size_t size;
    std::string expected;
};

class BufferAssignTest : public ::testing::TestWithParam<AssignCase> {};

TEST_P(BufferAssignTest, CopiesTheBytesAndTerminatesThem)
{
    const AssignCase &c = GetParam();
    auto buf = BufferRaw::create();
    // The longer earlier content makes sure assign replaces the whole size, leaving no old tail
    // behind.
    buf->assign("previous content that is longer");
    buf->assign(c.data, c.size);
    ASSERT_EQ(buf->size(), c.expected.size());
    EXPECT_EQ(buf->toString(), c.expected);
    if (c.data) {
        EXPECT_GE(buf->capacity(), buf->size() + 1);
        EXPECT_EQ(buf->data()[buf->size()], '\0');
        EXPECT_NE(static_cast<const void *>(buf->data()), static_cast<const void *>(c.data));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferAssignTest,
    ::testing::Values(AssignCase{"CString", "hello", 0, "hello"},
                      AssignCase{"Prefix", "hello", 3, "hel"},
                      AssignCase{"EmbeddedZero", "a\0b", 3, std::string("a\0b", 3)},
                      AssignCase{"Null", nullptr, 4, ""}),
    [](const ::testing::TestParamInfo<AssignCase> &info) { return std::string(info.param.name); });

TEST(BufferRawTest, CapacityGrowsKeepingContentAndBoundsTheSize)
{
    auto buf = BufferRaw::create(16);
    EXPECT_EQ(buf->capacity(), 16u);
    EXPECT_EQ(buf->size(), 0u);
    memcpy(buf->data(), "abcdef", 6);
    EXPECT_TRUE(buf->setSize(6));

    // 8 is below the current 16, and the block is not shrunk.
    buf->setCapacity(8);  // smaller request on a small block: kept
    EXPECT_EQ(buf->capacity(), 16u);
    buf->setCapacity(100);
    EXPECT_EQ(buf->capacity(), 100u);
    EXPECT_EQ(buf->toString(), "abcdef");

    EXPECT_TRUE(buf->setSize(100));
    // 101 exceeds the capacity of 100, so the call fails and the size stays 100.
    EXPECT_FALSE(buf->setSize(101));
    EXPECT_EQ(buf->size(), 100u);
    EXPECT_TRUE(buf->setSize(6));

    // A large block shrinks when much less is asked for; the content is cut to fit.
    buf->setCapacity(8192);
    // Dropping from 8192 to 4 shrinks the block, and the size goes from 6 to 4, cutting "abcdef"
    // to "abcd".
    buf->setCapacity(4);
    EXPECT_EQ(buf->capacity(), 4u);
    EXPECT_EQ(buf->toString(), "abcd");
    EXPECT_EQ(buf->getCapacity(), 4u);
}

TEST(BufferRawTest, AssignFromItsOwnContentIsSafe)
{
    auto buf = BufferRaw::create();
    buf->assign("0123456789");
    // The source lies inside the buffer's own block, starting at "456789".
    buf->assign(buf->data() + 4, 6);
    EXPECT_EQ(buf->toString(), "456789");
}

TEST(BufferRawTest, SharedThroughTheAbstractBuffer)
{
    auto raw = BufferRaw::create();
    raw->assign("payload", 7);
    Buffer::Ptr shared = raw;
    EXPECT_EQ(shared->size(), 7u);
    EXPECT_EQ(std::string(shared->data(), shared->size()), "payload");
    EXPECT_EQ(shared->getCapacity(), raw->capacity());

    auto empty = BufferRaw::create();
    // A freshly created buffer holds no block at all, so data() is null and toString is empty.
    EXPECT_EQ(empty->data(), nullptr);
    EXPECT_EQ(empty->toString(), "");
}

} // namespace
