// HttpHelper against a bare TLS server on loopback whose certificate comes from a test CA.
#include "halvex/platform/HttpHelper.h"
#include "sim/SimTls.h"
#include "tests/WaitScale.h"

#include <httplib.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::string gzip(const std::string &text)
{
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string headerOf(const httplib::Headers &headers, const std::string &name)
{
    const auto it = headers.find(name);  // the header map compares names case-insensitively
    return it == headers.end() ? std::string("<absent>") : it->second;
}

struct Seen {
    std::string method;
    httplib::Headers headers;
    std::string body;
};

class HttpHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const sim::TlsIdentity identity = sim::makeTestIdentity();
        ASSERT_FALSE(identity.caPem.empty());
        caFile_ = dir_.filePath(QStringLiteral("ca.pem")).toStdString();
        ASSERT_TRUE(sim::writeTextFile(caFile_, identity.caPem));
        X509 *cert = sim::parseCertificate(identity.certPem);
        EVP_PKEY *key = sim::parsePrivateKey(identity.keyPem);
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        ASSERT_TRUE(server_->is_valid());

        auto record = [this](const httplib::Request &req) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(Seen{req.method, req.headers, req.body});
        };
        server_->Get(R"(/status/(\d+))", [record](const httplib::Request &req, httplib::Response &res) {
            record(req);
            res.status = std::stoi(req.matches[1].str());
            res.set_content("{\"status\":" + req.matches[1].str() + "}", "application/json");
        });
        server_->Get("/gzip", [record](const httplib::Request &req, httplib::Response &res) {
            record(req);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(std::string(2000, 'z') + "end"), "application/octet-stream");
        });
        server_->Get("/hold", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return release_; });
            res.status = 200;
        });
        auto echo = [record](const httplib::Request &req, httplib::Response &res) {
            record(req);
            res.status = 200;
            res.set_content(req.body, "text/plain");
        };
        server_->Post("/echo", echo);
        server_->Delete("/echo", echo);
        // Not the library's 5 s: a TLS handshake on a loaded machine under a sanitizer may
        // take longer, and the client then saw no answer.
        server_->set_read_timeout(halvextest::scaledSec(10));
        server_->set_write_timeout(halvextest::scaledSec(10));
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        if (server_)
            server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

    // Unless a case checks the time-out, it is scaled: a loaded machine answers slowly.
    std::shared_ptr<HttpHelper> helper(long long timeout = halvextest::scaledSec(10), bool trustCa = true)
    {
        auto http = std::make_shared<HttpHelper>("https://127.0.0.1:" + std::to_string(port_), timeout);
        if (trustCa)
            http->setCaFile(caFile_);
        return http;
    }

    Seen lastSeen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.empty() ? Seen{} : seen_.back();
    }

    static HttpHelper::HttpMessage message(const std::string &path, const std::string &contentType = std::string(),
                                           const std::string &body = std::string())
    {
        return HttpHelper::HttpMessage{path, "v7", contentType, body};
    }

    QTemporaryDir dir_;
    std::string caFile_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    std::mutex mutex_;
    std::condition_variable released_;
    // guarded by mutex_
    bool release_ = false;
    std::vector<Seen> seen_;
};

TEST_F(HttpHelperTest, EveryStatusIsDeliveredOnce)
{
    for (int status : {200, 204, 400, 401, 404, 500, 503}) {
        int calls = 0;
        HttpHelper::HttpResult got;
        const bool failed = helper()->get(message("/status/" + std::to_string(status)),
                                          [&](const HttpHelper::HttpResult &r) {
                                              ++calls;
                                              got = r;
                                          });
        EXPECT_FALSE(failed) << status;
        EXPECT_EQ(calls, 1) << status;
        EXPECT_EQ(got.status, status);
        if (status != 204) {
            EXPECT_EQ(got.body, "{\"status\":" + std::to_string(status) + "}");
        }
        EXPECT_FALSE(got.error.empty());
    }
}

TEST_F(HttpHelperTest, HeadersOfEachMethod)
{
    struct Case {
        const char *method;
        bool withToken;
    } cases[] = {{"GET", true}, {"GET", false}, {"POST", true}, {"POST", false}, {"DELETE", true}, {"DELETE", false}};
    for (const Case &c : cases) {
        auto http = helper();
        http->setBearerToken(c.withToken ? "tok-123" : "");
        const std::string method = c.method;
        bool failed = true;
        if (method == "GET")
            failed = http->get(message("/status/200"), nullptr);
        else if (method == "POST")
            failed = http->post(message("/echo", "application/json", "{\"a\":1}"), nullptr);
        else
            failed = http->del(message("/echo", "application/json"), nullptr);
        ASSERT_FALSE(failed) << method;
        const Seen seen = lastSeen();
        SCOPED_TRACE(method + (c.withToken ? " with token" : " without token"));
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(headerOf(seen.headers, "Accept-Encoding"), std::string("gzip, deflate"));
        EXPECT_EQ(headerOf(seen.headers, "api-version"), std::string("v7"));
        if (c.withToken)
            EXPECT_EQ(headerOf(seen.headers, "Authorization"),
                      std::string("Bearer tok-123"));
        else
            EXPECT_EQ(seen.headers.count("Authorization"), 0u);
        if (method == "GET") {
            EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
        } else {
            EXPECT_EQ(headerOf(seen.headers, "Content-Type"),
                      std::string("application/json"));
        }
        EXPECT_EQ(seen.body, method == "POST" ? "{\"a\":1}" : "");
    }
}

TEST_F(HttpHelperTest, GzipBodyArrivesDecoded)
{
    std::string body;
    ASSERT_FALSE(helper()->get(message("/gzip"), [&](const HttpHelper::HttpResult &r) { body = r.body; }));
    EXPECT_EQ(body, std::string(2000, 'z') + "end");
}

// The HTTP library closes a finished request's socket itself. Another thread that then
// opens and closes a folder under the same descriptor number, with nothing ordering it after
// the request, meets no trace of the socket: the thread checker took OpenSSL's reads and
// writes on it for uses of a descriptor still open and reported a race at that folder's close.
TEST_F(HttpHelperTest, AFolderUnderADoneRequestsDescriptorNumberIsNoRace)
{
    const std::string folderPath = dir_.path().toStdString();
    std::atomic<bool> done{false};
    std::thread other([&] {
        // Relaxed on purpose: the two threads stay unordered, as a download's files and
        // the platform request of a renewal are.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(halvextest::scaledSec(20));
        while (!done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // A folder, as a download's work files are listed: the checker takes no note of the
        // number at opendir(), only at closedir(). It gets the lowest free number, the
        // request's socket's (taken before the server's end of the connection, so lower),
        // unless a lower one fell free meanwhile.
        if (DIR *folder = ::opendir(folderPath.c_str()))
            ::closedir(folder);
    });
    int status = 0;
    EXPECT_FALSE(helper()->get(message("/status/200"), [&](const HttpHelper::HttpResult &r) { status = r.status; }));
    done.store(true, std::memory_order_relaxed);
    other.join();
    EXPECT_EQ(status, 200);
}

TEST_F(HttpHelperTest, NoAnswerAfterTheTimeOut)
{
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(helper(1)->get(message("/hold"), [&](const HttpHelper::HttpResult &) { ++calls; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST_F(HttpHelperTest, RefusedWithoutAnAnswer)
{
    int calls = 0;
    auto count = [&](const HttpHelper::HttpResult &) { ++calls; };
    // The test CA is not among the system roots.
    EXPECT_TRUE(helper(halvextest::scaledSec(10), false)->get(message("/status/200"), count));
    // Plain HTTP and malformed addresses are refused before any connection.
    for (const char *url : {"http://127.0.0.1:1", "127.0.0.1", "https://", "https://host/path", "ftp://x"}) {
        HttpHelper http(url, 5);
        EXPECT_FALSE(http.valid()) << url;
        EXPECT_TRUE(http.get(message("/status/200"), count)) << url;
    }
    // Nobody listening.
    HttpHelper closed("https://127.0.0.1:1", 2);
    EXPECT_TRUE(closed.valid());
    EXPECT_TRUE(closed.post(message("/echo", "application/json", "{}"), count));
    EXPECT_EQ(calls, 0);
}

} // namespace
