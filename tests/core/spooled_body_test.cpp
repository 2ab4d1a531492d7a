#include "core/file_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velk::core {
namespace {

namespace fs = std::filesystem;

class SpooledBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velk-spool-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::size_t files_in(const fs::path& d) const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(SpooledBodyTest, KeepsWhatIsAppendedWithItsDigestAndRemovesItWhenLetGo) {
    std::error_code ec;
    std::string whole;
    {
        auto body = SpooledBody::create(dir_, true, ec);
        ASSERT_TRUE(body) << ec.message();
        for (const std::string& piece : {std::string("hello"), std::string(" "), std::string(3 * 1024 * 1024 + 17, 'x'), std::string("world")}) {
            ASSERT_TRUE(body->append(piece, ec)) << ec.message();
            whole += piece;
        }
        EXPECT_EQ(body->length(), whole.size());
        EXPECT_EQ(files_in(dir_), 1u);
        ASSERT_TRUE(body->md5().has_value());
        EXPECT_EQ(*body->md5(), md5::digest(whole));  // the same digest when asked again

        char some[5];
        EXPECT_EQ(body->read_at(whole.size() - 5, some, 5, ec), 5u);
        EXPECT_EQ(std::string(some, 5), "world");
        EXPECT_EQ(body->read_at(whole.size(), some, 5, ec), 0u);

        std::string read;
        std::size_t pieces = 0;
        ASSERT_TRUE(body->read_pieces([&](std::string_view p) { read += p, ++pieces; }, ec));
        EXPECT_TRUE(read == whole);
        EXPECT_GT(pieces, 1u);  // bounded pieces, never the whole at once
    }
    EXPECT_EQ(files_in(dir_), 0u);
}

TEST_F(SpooledBodyTest, MovedFileIsTheTakersAndAnUndigestedBodyHasNoDigest) {
    std::error_code ec;
    fs::path dest = dir_ / "taken";
    {
        auto body = SpooledBody::create(dir_, false, ec);
        ASSERT_TRUE(body);
        ASSERT_TRUE(body->append("abc", ec));
        EXPECT_FALSE(body->md5().has_value());
        ASSERT_TRUE(body->sync(ec));
        ASSERT_TRUE(body->move_to(dest, ec)) << ec.message();
    }
    ASSERT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 3u);
    EXPECT_EQ(files_in(dir_), 1u);

    auto nowhere = SpooledBody::create(dir_ / "missing", true, ec);
    EXPECT_FALSE(nowhere);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace velk::core
