// The spool-tree mirror on a real directory: lowest-index-first filling past 256 files per
// leaf, refilling a leaf that lost a file, directories found on disk and counted removals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/vbuf.h"
#include "stores/dirinfo.h"
#include "support/testdir.h"

namespace {

class DirinfoTest : public ::testing::Test {
   protected:
    void SetUp() override { dirinfo_init(); }
    void TearDown() override {
        vbuf_freeptr(&path_);
        dirinfo_clear();
    }

    // Names and creates one keyword-session file; returns its path relative to the spool.
    std::string place(int number, dirinfo_t **leaf = nullptr) {
        dirinfo_t *node = dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_KWSESSION, "kwsession",
                                               number, nullptr, &path_, 1);
        EXPECT_NE(node, nullptr);
        if (leaf) *leaf = node;
        if (!node) return "";
        FILE *fp = fopen(path_.ptr, "w");
        EXPECT_NE(fp, nullptr);
        if (fp) fclose(fp);
        return std::string(path_.ptr).substr(spool().size());
    }

    std::string spool() const { return dir_.spooldir(); }

    kuvtest::TestDir dir_;
    vbuf_t path_{};
};

TEST_F(DirinfoTest, FillsLeavesLowestIndexFirstAndRefillsFreedRoom) {
    dirinfo_t *first = nullptr;
    EXPECT_EQ(place(42, &first), "/kwsession/000/000/000/kwsession-00000042.dat");
    for (int i = 1; i < 256; i++) place(1000 + i);
    EXPECT_EQ(first->count, 256);

    dirinfo_t *second = nullptr;
    EXPECT_EQ(place(5000, &second), "/kwsession/000/000/001/kwsession-00005000.dat");
    EXPECT_NE(first, second);
    EXPECT_EQ(first->count, 256);
    EXPECT_EQ(second->count, 1);
    EXPECT_EQ(dirinfo_get_parent(first), dirinfo_get_parent(second));
    EXPECT_EQ(dirinfo_get_parent(dirinfo_get_parent(dirinfo_get_parent(first))), kwinfo);

    // A file leaving the full leaf makes room there again before the later leaf.
    std::string gone = spool() + "/kwsession/000/000/000/kwsession-00001007.dat";
    dirinfo_unlink(first, gone.c_str());
    EXPECT_EQ(first->count, 255);
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    dirinfo_unlink(first, gone.c_str());  // already gone: no second decrement
    EXPECT_EQ(first->count, 255);
    EXPECT_EQ(place(6000), "/kwsession/000/000/000/kwsession-00006000.dat");
    EXPECT_EQ(place(6001), "/kwsession/000/000/001/kwsession-00006001.dat");
}

TEST_F(DirinfoTest, IdTextAndNamingWithoutCreation) {
    dirinfo_t *leaf = dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0,
                                           "3132-3334", &path_, 0);
    EXPECT_EQ(leaf, nullptr);  // the tree directory is missing
    mkdir((spool() + "/kwsession").c_str(), 0700);
    EXPECT_EQ(dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0,
                                   "3132-3334", &path_, 0),
              nullptr);  // the levels are missing
    leaf = dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0,
                                "3132-3334", &path_, 1);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(std::string(path_.ptr), spool() + "/kwsession/000/000/000/kwsession-3132-3334.dat");
    EXPECT_EQ(leaf->count, 1);
    // Naming the same existing file again does not count it twice.
    FILE *fp = fopen(path_.ptr, "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0, "3132-3334",
                         &path_, 1);
    EXPECT_EQ(leaf->count, 1);
    EXPECT_EQ(dirinfo_getfilename2(spool().c_str(), 9, "x", 1, nullptr, &path_, 1), nullptr);
    EXPECT_EQ(dirinfo_find(9), nullptr);
    EXPECT_EQ(dirinfo_find(DIRINFO_BASE_QE), qeinfo);
    EXPECT_EQ(dirinfo_get_parent(nullptr), nullptr);
}

TEST_F(DirinfoTest, DirectoriesFoundOnDisk) {
    dirinfo_t *seven = dirinfo_getchild(qeinfo, "007");
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->index, 7);
    EXPECT_EQ(pbuf_getat(qeinfo->children, 7), seven);
    EXPECT_EQ(dirinfo_getchild(qeinfo, "7"), seven);

    dirinfo_t *abc = dirinfo_getchild(qeinfo, "abc");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(dirinfo_getchild(qeinfo, "abc"), abc);
    dirinfo_t *big = dirinfo_getchild(qeinfo, "300");
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, abc);

    // Leaves found on disk under 000/000/000 with 256 files are full; "abc" and "300" are
    // never chosen, so the next file goes to 000/000/001.
    dirinfo_t *leaf =
        dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(qeinfo, "000"), "000"), "000");
    for (int i = 0; i < 256; i++) dirinfo_addchild(leaf);
    dirinfo_getchild(dirinfo_getchild(abc, "000"), "000");
    EXPECT_EQ(dirinfo_getfilename2(spool().c_str(), DIRINFO_BASE_QE, "qe", 1, nullptr, &path_, 1),
              dirinfo_getchild(dirinfo_getchild(dirinfo_getchild(qeinfo, "000"), "000"), "001"));
    EXPECT_EQ(std::string(path_.ptr), spool() + "/qe/000/000/001/qe-00000001.dat");
}

}  // namespace
