// Report records from earlier runs: the legacy "dlr-" spool files (queued before the import
// and found after it), the legacy "dlrs.dat" (whole, damaged and cut short), admission of
// stored records, and the XML form of a record. Fixtures are written in the legacy formats.
#include "messages/dlr-expire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/memory.h"
#include "messages/dlr.h"
#include "stores/dirinfo.h"
#include "support/storedir.h"

namespace {

class DlrLegacy : public ::testing::Test {
   protected:
    void SetUp() override {
        dlr_settings_t s;
        dlr_settings_get(&s);
        saved_ = s;
        s.persistdlrs = 0;
        s.dlrssize = -1;
        dlr_settings_set(&s);
        dirinfo_init();
        ASSERT_EQ(dlr_init(), 0);
    }
    void TearDown() override {
        dlr_load_clear();
        dlr_shutdown();
        dirinfo_clear();
        dlr_settings_set(&saved_);
    }

    // Writes spool/dlr/000/000/000/<name> and registers its directory in the mirror.
    std::string spoolfile(const std::string &name, const std::string &content, dirinfo_t **leaf) {
        std::string dir = dir_.spooldir() + "/dlr";
        mkdir(dir.c_str(), 0700);
        dirinfo_t *node = dlrinfo;
        for (const char *level : {"000", "000", "000"}) {
            dir += std::string("/") + level;
            mkdir(dir.c_str(), 0700);
            node = dirinfo_getchild(node, level);
        }
        std::string path = dir + "/" + name;
        FILE *fp = fopen(path.c_str(), "w");
        fputs(content.c_str(), fp);
        fclose(fp);
        dirinfo_addchild(node);
        *leaf = node;
        return path;
    }

    // Looks a record up and gives the hold back; the copy of its fields is returned.
    bool lookup(const char *id, dlr_t *copy) {
        dlr_t *d = dlr_extractbyid(id);
        if (!d) return false;
        *copy = *d;
        dlr_release(d);
        return true;
    }

    kuvtest::StoreDir dir_;
    dlr_settings_t saved_{};
};

TEST_F(DlrLegacy, SpoolFilesAreLoadedBeforeAndAfterTheImport) {
    dirinfo_t *leaf = nullptr;
    std::string first = spoolfile("dlr-123.dat",
                                  "status: 1\nflags: 16\ncreated: 1700000000\n"
                                  "expires:  +1700086400\nstate: 3\nconnector: smsc1\n"
                                  "username: alice\nkeyword: 00ab\ndestaddrin: 4670001\n"
                                  "destaddr: 4670001\nsubmitted: none\nunknown: x\n"
                                  "flags: 18\n",
                                  &leaf);
    EXPECT_GE(dlr_load(first.c_str(), leaf), 1);
    EXPECT_EQ(leaf->count, 1);
    ASSERT_EQ(dlr_import(1), 0);
    EXPECT_NE(access(first.c_str(), F_OK), 0);  // read and deleted
    EXPECT_EQ(leaf->count, 0);

    dlr_t d;
    ASSERT_TRUE(lookup("123", &d));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.flags & 0xff, 18);  // the later line wins
    EXPECT_EQ(d.created, 1700000000);
    EXPECT_EQ(d.expires, 1700086400);
    EXPECT_EQ(d.submitted, 0);  // no digits: nothing set
    EXPECT_STREQ(d.connectorname, "smsc1");
    EXPECT_STREQ(d.xusername, "alice");
    EXPECT_STREQ(d.keyword, "00ab");
    EXPECT_STREQ(d.destaddrin->address->ptr, "4670001");

    // The spool loader runs after the import: its files are loaded, not forgotten.
    std::string later = spoolfile("dlr-456.dat.old", "status: 2\nconnector: smsc2\n", &leaf);
    dlr_load(later.c_str(), leaf);
    ASSERT_TRUE(lookup("456", &d));
    EXPECT_STREQ(d.connectorname, "smsc2");
    EXPECT_NE(access(later.c_str(), F_OK), 0);

    dlr_fileinfo_t *missing = dlr_fileinfo_create();
    missing->path = xstrdup((dir_.spooldir() + "/dlr/dlr-9.dat").c_str());
    EXPECT_EQ(dlr_do_load(missing), nullptr);
    dlr_fileinfo_free(missing);
}

const char *const record_a =
    "!a1\n!1700000000\n!1700086400\n!4670001\n!smsc-id-1\n!orig-1\n!smsc1\n!route1\n!bob\n!16\n"
    "!extra line\n";
const char *const record_b = "!b2\n!1700000100\n!1700086500\n!4670002\n!\n!\n!smsc2\n!\n!\n!0\n";

TEST_F(DlrLegacy, WholeDlrsDatIsLoadedAndDeleted) {
    dir_.write("dlrs.dat", std::string(record_a) + "\n" + record_b);
    EXPECT_EQ(dlrs_load(), 2);
    EXPECT_FALSE(dir_.exists("../dlrs.dat"));
    EXPECT_EQ(access(dir_.file("dlrs.dat").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir_.file("dlrs.dat.broken").c_str(), F_OK), -1);
    dlr_t d;
    ASSERT_TRUE(lookup("a1", &d));
    EXPECT_EQ(d.created, 1700000000);
    EXPECT_EQ(d.expires, 1700086400);
    EXPECT_STREQ(d.destaddr, "4670001");
    EXPECT_STREQ(d.keyword, "smsc-id-1");
    EXPECT_STREQ(d.keywordin, "orig-1");
    EXPECT_STREQ(d.connectorname, "smsc1");
    EXPECT_STREQ(d.route, "route1");
    EXPECT_STREQ(d.xusername, "bob");
    EXPECT_EQ(d.flags & 0xff, 16);
    ASSERT_TRUE(lookup("b2", &d));
    EXPECT_STREQ(d.connectorname, "smsc2");
    EXPECT_EQ(dlrs_load(), 0);  // nothing left to read
}

TEST_F(DlrLegacy, DamagedDlrsDatKeepsEveryReadableRecordAndIsKeptAside) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<const char *> loaded;
    } cases[] = {
        {"bad first line", std::string("garbage\n") + record_a + "\n" + record_b, {"a1", "b2"}},
        {"bad line between records",
         std::string(record_a) + "\nnot a record\nstill not\n" + record_b,
         {"a1", "b2"}},
        {"cut short", std::string(record_a) + "\n!c3\n!1700000000\n", {"a1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir_.file("dlrs.dat.broken").c_str());
        dir_.write("dlrs.dat", c.content);
        EXPECT_EQ(dlrs_load(), int(c.loaded.size()));
        EXPECT_EQ(access(dir_.file("dlrs.dat").c_str(), F_OK), -1);
        EXPECT_EQ(dir_.read("dlrs.dat.broken"), c.content);  // kept aside, unchanged
        dlr_t d;
        for (const char *id : c.loaded) EXPECT_TRUE(lookup(id, &d)) << id;
        EXPECT_FALSE(lookup("c3", &d));
    }
}

TEST_F(DlrLegacy, AdmissionOfStoredRecords) {
    time_t now = 1700000000;
    dlr_t *d = dlr_create();
    d->expires = now - 86401;
    EXPECT_EQ(dlr_allow_load(d, now), 0);
    d->expires = now - 86400;
    EXPECT_EQ(dlr_allow_load(d, now), 1);

    dlr_settings_t s;
    dlr_settings_get(&s);
    s.dlrssize = 1;
    dlr_settings_set(&s);
    d->id = xstrdup("k1");
    d->busy = 1;
    dlr_cache_from_load(d);
    dlr_t copy;
    ASSERT_TRUE(lookup("k1", &copy));
    EXPECT_TRUE(copy.flags & DLR_FLAG_STORED);
    dlr_t *other = dlr_create();
    other->expires = now;
    EXPECT_EQ(dlr_allow_load(other, now), 0);  // DLRSSIZE reached

    // A second copy of a record already in memory is dropped.
    other->id = xstrdup("k1");
    other->route = xstrdup("second");
    dlr_cache_from_load(other);
    ASSERT_TRUE(lookup("k1", &copy));
    EXPECT_EQ(copy.route, nullptr);
}

TEST(DlrExport, XmlFormHasOnlyTheFieldsThatAreSet) {
    dlr_t *d = dlr_create();
    d->id = xstrdup("abc");
    d->status = 1;
    vbuf_t out;
    vbuf_init0(&out);
    dlr_export_one(&out, d);
    EXPECT_EQ(std::string(out.ptr, out.len), "<dlr>\n <id>abc</id>\n <status>1</status>\n</dlr>\n");
    typed_address_set(d->destaddrin, "46<7>", 1, 0);
    vbuf_init(&out);
    dlr_export_one(&out, d);
    std::string text(out.ptr, out.len);
    EXPECT_NE(text.find(" <destaddrton>1</destaddrton>\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("destaddrnpi"), std::string::npos) << text;
    EXPECT_EQ(text.find("46<7>"), std::string::npos) << text;  // written as character data
    vbuf_freeptr(&out);
    dlr_free(d);
}

}  // namespace
