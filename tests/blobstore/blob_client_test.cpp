/*
 * Checks how a blob's URL is built from a container URL and a blob name, first through
 * make_blob_url directly, then through ContainerClient::blob_client. The escaped name joins the
 * container's path, while query and fragment stay behind it. The pipeline given to the clients
 * answers with an error, and the tests compare only URLs, error texts and the pipeline's address,
 * so no network is needed.
 */
#include "blobstore/blob_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace fendrel::blobstore {
namespace {

// Answers nothing; blob-client creation must never send.
class SilentPipeline final : public Pipeline {
 public:
  Expected<http::Response> send(http::Request&) const override { return fail(Error::message("unexpected request")); }
};

// The query has escapes of its own (%3A, %2B, %2F, %3D). The expected URLs repeat it as it stands,
// so a builder that decoded it and encoded it again by another rule would fail the comparison.
constexpr const char* kSas = "sv=2020-10-02&se=2027-12-31T23%3A59%3A59Z&sr=c&sp=cw&sig=Ab%2Bc%2Fd%3D";

TEST(MakeBlobUrl, AppendsTheEscapedNameToTheContainerPath) {
  struct Case {
    std::string container;
    std::string name;
    std::string blob;
  };
  const std::string base = "https://acct.blob.core.windows.net";
  const std::string q = std::string("?") + kSas;
  const Case cases[] = {
      {base + "/files" + q, "k3ja7qx2mb/report.pdf", base + "/files/k3ja7qx2mb/report.pdf" + q},
      {base + "/files" + q, "k3ja7qx2mb/my report (final).pdf",
       base + "/files/k3ja7qx2mb/my%20report%20%28final%29.pdf" + q},
      {base + "/files" + q, "k3ja7qx2mb/a#b?.txt", base + "/files/k3ja7qx2mb/a%23b%3F.txt" + q},
      {base + "/files" + q, "k3ja7qx2mb/r\xC3\xA9sum\xC3\xA9.txt", base + "/files/k3ja7qx2mb/r%C3%A9sum%C3%A9.txt" + q},
      {base + "/files" + q, "k3ja7qx2mb/it's 100%!.txt", base + "/files/k3ja7qx2mb/it%27s%20100%25%21.txt" + q},
      {base + "/files" + q, "k3ja7qx2mb/a+b=c;d@e,f:g$h&i~j.txt",
       base + "/files/k3ja7qx2mb/a+b=c;d@e,f:g$h&i~j.txt" + q},
      {base + "/files" + q, "id/[x]{y}\"z\\\x01\x7f.txt", base + "/files/id/%5Bx%5D%7By%7D%22z%5C%01%7F.txt" + q},
      // A trailing slash on the container path is not doubled.
      {base + "/files/" + q, "k3ja7qx2mb/report.pdf", base + "/files/k3ja7qx2mb/report.pdf" + q},
      // Scheme lower-cased; query presence kept exactly.
      {"HTTPS://acct.blob.core.windows.net/files" + q, "id/a", base + "/files/id/a" + q},
      {base + "/files", "id/a", base + "/files/id/a"},
      {base + "/files?", "id/a", base + "/files/id/a?"},
      // Empty or root container path: the identifier becomes the first element.
      {base + q, "id/a", base + "/id/a" + q},
      {base + "/" + q, "id/a", base + "/id/a" + q},
      // Port, user information and fragment survive; the container's own
      // escapes are decoded and re-encoded by the same rule.
      {"http://user@127.0.0.1:10000/devstoreaccount1/c" + q + "#frag", "id/a",
       "http://user@127.0.0.1:10000/devstoreaccount1/c/id/a" + q + "#frag"},
      {base + "/my%20files%7e" + q, "id/a", base + "/my%20files~/id/a" + q},
      {base + "/files%2F" + q, "id/a", base + "/files/id/a" + q},
      // Parses, though the first request will refuse it.
      {"ftp://h/c", "id/a", "ftp://h/c/id/a"},
      {"/just/a/path" + q, "id/a", "/just/a/path/id/a" + q},
  };
  for (const Case& c : cases) {
    // A case without a URL ends the test, because the result may be dereferenced only on success.
    // A URL that merely differs is reported and the remaining cases still run.
    auto blob = make_blob_url(c.container, c.name);
    ASSERT_TRUE(blob) << c.container << ": " << blob.error().text();
    EXPECT_EQ(*blob, c.blob) << c.container << " + " << c.name;
  }
}

TEST(ContainerClient, BlobClientSharesThePipelineAndKeepsTheContainerUrl) {
  auto pipeline = std::make_shared<SilentPipeline>();
  const std::string container = std::string("https://acct.blob.core.windows.net/files?") + kSas;
  ContainerClient client(container, pipeline);
  EXPECT_EQ(client.url(), container);
  auto blob = client.blob_client("k3ja7qx2mb/my report.pdf");
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->url(), std::string("https://acct.blob.core.windows.net/files/k3ja7qx2mb/my%20report.pdf?") + kSas);
  // Compares addresses: the blob client must refer to the very object the container client was
  // given, not to one of its own.
  EXPECT_EQ(&blob->pipeline(), pipeline.get());
}

// The constructor takes any text and url() returns it unchanged; a malformed URL shows up only
// when a blob client is asked for. The error must then say something, but must not quote the
// query, which can carry a signature.
TEST(ContainerClient, UnparsableContainerUrlFailsOnlyAtBlobClientWithoutTheQuery) {
  const char* urls[] = {
      "https://h/fi%zzles?sig=SECRET",
      "https://h%zz/c?sig=SECRET",
      "https://h/c?sig=SEC\x01RET",
      "https://h:8x/c?sig=SECRET",
      "1a:b/c?sig=SECRET",
      "https://[::1/c?sig=SECRET",
      "http://127.0.0.1:1:9/c?sig=SECRET",
      "http://a@b@127.0.0.1:9/c?sig=SECRET",
  };
  for (const char* url : urls) {
    ContainerClient client(url, std::make_shared<SilentPipeline>());  // never fails
    EXPECT_EQ(client.url(), url);
    auto blob = client.blob_client("id/a.txt");
    ASSERT_FALSE(blob) << url;
    EXPECT_FALSE(blob.error().text().empty());
    // Searches for the first three letters only: one URL has a control byte in the middle of the
    // word, so a search for the whole word would miss a leak from that case.
    EXPECT_EQ(blob.error().text().find("SEC"), std::string::npos) << blob.error().text();
  }
}

}  // namespace
}  // namespace fendrel::blobstore
