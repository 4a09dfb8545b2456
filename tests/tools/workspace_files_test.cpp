/*
 * Runs the path guard and the read, list and write tools on real folders, links, FIFOs and
 * sockets, and compares their answers with exact texts. The workspace ws is a subfolder of outer,
 * so a test has an outside to escape to that is still temporary. Paths go in as a caller would
 * write them, and tests that write also look at the disk, to see where the bytes went and what was
 * left alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/fixture_server.h"
#include "support/process_watch.h"
#include "support/temp_home.h"
#include "tools/file_tools.h"
#include "tools/path_guard.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

using testing::TempDir;
using testing::write_file;

// A one-page PDF showing `text` (or no text at all), with a correct cross-reference table.
std::string make_pdf(const std::string& text) {
  // The text goes into a PDF string as it is, so it must hold no backslashes or unbalanced
  // parentheses. With no text the page keeps an empty content stream.
  std::string content = text.empty() ? "" : "BT /F1 24 Tf 72 712 Td (" + text + ") Tj ET";
  // Position decides the number: objects[i] becomes object i + 1, and references such as 2 0 R
  // count on this order.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
      ">> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte where the object starts: 9 for the
    // first, right after the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Six entries for five objects, since entry 0 is the head of the free list that the format
  // requires.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes: ten digits, five digits and the letter n,
    // separated by spaces, then a space and a newline. Readers find an entry by multiplying, so
    // another width would break the table.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class WorkspaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = outer.path() / "ws";
    fs::create_directories(ws);
    ctx.workspace = ws;
  }
  // Turns both outcomes into one string, so a test can compare a path or a refusal with a single
  // check.
  std::string resolve(std::string_view path, bool write) {
    auto r = resolve_workspace_path(ctx, path, write);
    if (auto* refusal = std::get_if<PathRefusal>(&r)) return "refused: " + refusal->message;
    return std::get<fs::path>(r).string();
  }

  TempDir outer;
  fs::path ws;
  ToolContext ctx;
};

TEST_F(WorkspaceFiles, GuardResolvesInsideAndRefusesEscapes) {
  // The guard answers with resolved paths, and the temporary folder may itself be reached through
  // a link.
  fs::path canon = fs::canonical(ws);
  write_file(ws / "notes.txt", "n");
  write_file(outer.path() / "outside.txt", "o");
  // Shares the prefix ws with the workspace, so comparing paths as plain text would take it for an
  // inside folder.
  fs::create_directories(outer.path() / "ws-sibling");
  fs::create_symlink(outer.path() / "outside.txt", ws / "link");
  // Points outside at nothing: a write that followed it would create the file there.
  fs::create_symlink(outer.path() / "missing", ws / "dangling");
  fs::create_symlink(outer.path(), ws / "outdir");
  const std::string escapes = "refused: path escapes the attached workspace folder";
  const std::string absolute =
      "refused: absolute paths are not allowed; use a path relative to the workspace";

  for (bool write : {false, true}) {
    EXPECT_EQ(resolve(".", write), canon.string());
    EXPECT_EQ(resolve("", write), canon.string());
    EXPECT_EQ(resolve("sub/../notes.txt", write), (canon / "notes.txt").string());
    EXPECT_EQ(resolve("../outside.txt", write), escapes);
    EXPECT_EQ(resolve("../ws-sibling", write), escapes);
    EXPECT_EQ(resolve("/etc/passwd", write), absolute);
    // The length of 3 keeps the NUL byte in the string; without it the path would be just a.
    EXPECT_EQ(resolve(std::string("a\0b", 3), write), "refused: invalid path");
  }
  // For reading, a missing path is reported before the escape is; for writing, where the file may
  // well be missing, the escape is what counts.
  EXPECT_EQ(resolve("../nothing.txt", false).rfind("refused: path does not exist: ", 0), 0u);
  EXPECT_EQ(resolve("../nothing.txt", true), escapes);
  EXPECT_EQ(resolve("link", false), escapes);
  EXPECT_EQ(resolve("link", true), "refused: refusing to write through a symlink");
  EXPECT_EQ(resolve("dangling", true), "refused: refusing to write through a symlink");
  EXPECT_EQ(resolve("outdir/outside.txt", false), escapes);
  EXPECT_EQ(resolve("outdir/new.txt", true), escapes);
  EXPECT_EQ(resolve("new.txt", true), (canon / "new.txt").string());
  EXPECT_EQ(resolve("new/file.txt", true).rfind("refused: parent directory does not exist: ", 0), 0u);
  EXPECT_NE(resolve("new/file.txt", true).find("(os error 2)"), std::string::npos);

  ToolContext none;
  EXPECT_EQ(std::get<PathRefusal>(resolve_workspace_path(none, ".", false)).message,
            "no workspace folder is attached to this chat");
  // With the workspace gone, that is what is reported, even for an absolute path that would
  // otherwise be refused for its form.
  fs::remove_all(ws);
  EXPECT_EQ(resolve("notes.txt", true).rfind("refused: workspace folder is unavailable: ", 0), 0u);
  EXPECT_EQ(resolve("/abs", false).rfind("refused: workspace folder is unavailable: ", 0), 0u);
}

TEST_F(WorkspaceFiles, ListsSortedWithKindsAndSizes) {
  EXPECT_EQ(list_dir_tool(ctx, ".").text, "(empty directory)");
  write_file(ws / "b.txt", "12345");
  write_file(ws / "B.txt", "");
  fs::create_directories(ws / "dir");
  fs::create_symlink(ws / "dir", ws / "alink");
  ToolResult r = list_dir_tool(ctx, ".");
  ASSERT_TRUE(r.ok) << r.text;
  // A link is listed as itself, not as the folder it leads to; its size is the length of its
  // target path.
  std::string link_size = std::to_string(fs::read_symlink(ws / "alink").string().size());
  // Sorted by bytes, so capital B comes before the small letters.
  EXPECT_EQ(r.text, "B.txt\t0 bytes\nalink\t" + link_size + " bytes\nb.txt\t5 bytes\ndir/\t<dir>\n");
  EXPECT_EQ(list_dir_tool(ctx, "b.txt").text, "not a directory");
  EXPECT_FALSE(list_dir_tool(ctx, "b.txt").ok);
}

TEST_F(WorkspaceFiles, ListingStopsAtOneThousandEntries) {
  fs::create_directories(ws / "many");
  for (int i = 0; i < 1000; ++i) write_file(ws / "many" / ("f" + std::to_string(i)), "");
  // A thousand entries are the limit and not yet over it, so no notice follows.
  ToolResult exact = list_dir_tool(ctx, "many");
  EXPECT_EQ(std::count(exact.text.begin(), exact.text.end(), '\n'), 1000);
  EXPECT_EQ(exact.text.find("truncated"), std::string::npos);
  write_file(ws / "many" / "extra", "");
  ToolResult over = list_dir_tool(ctx, "many");
  EXPECT_TRUE(over.text.ends_with("bytes\n\n[... more than 1000 entries; listing truncated ...]"))
      << over.text.substr(over.text.size() - 80);
  // 1000 entries with a newline each, and one more newline for the blank line before the notice.
  EXPECT_EQ(std::count(over.text.begin(), over.text.end(), '\n'), 1001);
}

TEST_F(WorkspaceFiles, ReadsTextWithLimitsAndRefusesBinary) {
  // 262144 bytes is 256 KiB: this file just fits, and the next one is a byte over.
  write_file(ws / "exact.txt", std::string(262144, 'a'));
  write_file(ws / "over.txt", std::string(262145, 'a'));
  // The NUL is the first byte past the limit, so it is not part of the text returned and does not
  // make the file binary.
  std::string late_nul(262144, 'a');
  late_nul += '\0';
  write_file(ws / "late_nul.txt", late_nul);
  write_file(ws / "bin.dat", std::string("ab\0cd", 5));
  // Split in two because a hex escape takes every hex digit that follows, and b is one.
  write_file(ws / "bad.txt",
             "a\xff"
             "b");
  EXPECT_EQ(read_file_tool(ctx, "exact.txt").text, std::string(262144, 'a'));
  EXPECT_EQ(read_file_tool(ctx, "over.txt").text,
            std::string(262144, 'a') + "\n\n[... truncated at 262144 bytes ...]");
  EXPECT_TRUE(read_file_tool(ctx, "late_nul.txt").ok);
  EXPECT_EQ(
      read_file_tool(ctx, "bin.dat").text,
      "'bin.dat' looks like a binary file (5 bytes) \u2014 read_file only returns text. PDFs are extracted; "
      "other binary formats (images, office docs, archives) are not supported.");
  EXPECT_EQ(read_file_tool(ctx, "bad.txt").text, "a\ufffdb");
  fs::create_directories(ws / "folder");
  ToolResult folder = read_file_tool(ctx, "folder");
  EXPECT_FALSE(folder.ok);
  // Error 21 is EISDIR: the folder passes the guard and fails on reading.
  EXPECT_NE(folder.text.find("(os error 21)"), std::string::npos) << folder.text;
}

TEST_F(WorkspaceFiles, FindsFilesByNameWhenThePathDoesNotResolve) {
  write_file(ws / "notes.txt", "the notes");
  // The path does not exist as given, so the file is looked for by its name: without regard to
  // case, by the last part of an absolute path, or by a piece of the name.
  EXPECT_EQ(read_file_tool(ctx, "Notes.TXT").text, "the notes");
  EXPECT_EQ(read_file_tool(ctx, "/somewhere/else/notes.txt").text, "the notes");
  EXPECT_EQ(read_file_tool(ctx, "tes.txt").text, "the notes");
  write_file(ws / "\u041e\u0442\u0447\u0451\u0442.md", "cyrillic");
  // Ignoring case has to work for Cyrillic letters too, not only for ASCII.
  EXPECT_EQ(read_file_tool(ctx, "\u041e\u0422\u0427\u0401\u0422.MD").text, "cyrillic");
  fs::remove(ws / "\u041e\u0442\u0447\u0451\u0442.md");
  write_file(ws / "notes.md", "md");
  fs::create_directories(ws / "notes-folder");
  // notes is part of two file names, so no file is picked and the answer names both. Folders are
  // not candidates.
  ToolResult none = read_file_tool(ctx, "notes");
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.text.starts_with("no file matching 'notes' in the workspace. Available files: "))
      << none.text;
  EXPECT_NE(none.text.find("notes.txt"), std::string::npos);
  EXPECT_NE(none.text.find("notes.md"), std::string::npos);
  EXPECT_EQ(none.text.find("notes-folder"), std::string::npos);
  fs::remove(ws / "notes.txt");
  fs::remove(ws / "notes.md");
  EXPECT_EQ(read_file_tool(ctx, "x").text, "no file matching 'x' in the workspace. Available files: (none)");
}

TEST_F(WorkspaceFiles, ExtractsPdfTextAndContainsBadDocuments) {
  // The name does not say PDF; the file is recognised by its content.
  write_file(ws / "doc.bin", make_pdf("Hello PDF"));
  ToolResult good = read_file_tool(ctx, "doc.bin");
  EXPECT_TRUE(good.ok) << good.text;
  EXPECT_EQ(good.text, "Hello PDF");
  write_file(ws / "scan.pdf", make_pdf(""));
  EXPECT_EQ(
      read_file_tool(ctx, "scan.pdf").text,
      "the PDF has no extractable text \u2014 it is likely a scanned image (OCR is not supported in v1)");
  // The ending, here in capitals, is enough to lead to the PDF reader, which then fails on plain
  // text.
  write_file(ws / "report.PDF", "plain text, not a PDF");
  ToolResult fake = read_file_tool(ctx, "report.PDF");
  EXPECT_FALSE(fake.ok);
  EXPECT_TRUE(fake.text.starts_with("PDF text extraction failed: ") ||
              fake.text == "could not parse the PDF (it may be malformed or encrypted)")
      << fake.text;
  std::string broken = make_pdf("Hello");
  // Half the file has neither trailer nor cross-reference table. What comes back depends on the
  // extractor; here it is enough that some answer does.
  broken.resize(broken.size() / 2);
  write_file(ws / "broken.pdf", broken);
  EXPECT_FALSE(read_file_tool(ctx, "broken.pdf").text.empty());
  // One byte over 25 MiB, the 9 being the length of the header line. The message gives whole
  // megabytes, so it still reads 25 MB.
  write_file(ws / "huge.pdf", "%PDF-1.4\n" + std::string(26214401 - 9, ' '));
  EXPECT_EQ(read_file_tool(ctx, "huge.pdf").text, "PDF is too large (25 MB) \u2014 the limit is 25 MB");
}

// Whatever is not a regular file or a folder is refused before anything reads it, on the text road and
// the PDF road alike, named as the caller named it: a FIFO no one writes, one whose writer holds it open
// with bytes waiting (a read would take them and wait for more), one reached through a link or by its
// name alone, and a socket (which cannot even be opened for reading).
TEST_F(WorkspaceFiles, RefusesWhatIsNotARegularFile) {
  fs::create_directories(ws / "sub");
  for (const fs::path& fifo : {ws / "pipe.txt", ws / "pipe.pdf", ws / "held.txt", ws / "sub" / "deep.fifo"}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  fs::create_symlink("sub/deep.fifo", ws / "alias.md");
  // On Linux, opening a FIFO with O_RDWR does not wait for another end, and this one descriptor
  // keeps the bytes written next in the pipe.
  UniqueFd writer(::open((ws / "held.txt").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), "secret", 6), 6);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (ws / "sock.txt").string();
  // Strictly shorter, so that the zeroed array keeps its closing NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // PIPE.TXT is found by the search for names, and the refusal repeats the caller's spelling.
  for (const char* path : {"pipe.txt", "pipe.pdf", "sub/deep.fifo", "alias.md", "PIPE.TXT", "sock.txt"}) {
    const ToolResult r = read_file_tool(ctx, path);
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.text, "'" + std::string(path) + "' is not a regular file");
  }
  // Were the FIFO read, the call would wait for the writer: it is let go after a while, so the test
  // fails rather than hangs.
  auto held = std::async(std::launch::async, [&] { return read_file_tool(ctx, "held.txt"); });
  if (held.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Closing the only writer ends a blocked read with end of file, so held.get() below returns.
    writer.reset();
    ADD_FAILURE() << "read_file waited for the FIFO's writer";
  }
  EXPECT_EQ(held.get().text, "'held.txt' is not a regular file");
  char left[8] = {};
  if (writer.valid()) {
    EXPECT_EQ(::read(writer.get(), left, sizeof left), 6);
    EXPECT_STREQ(left, "secret");  // nothing was taken out of the FIFO
  }
  // A folder keeps the error of reading it.
  EXPECT_EQ(read_file_tool(ctx, "sub").text, "Is a directory (os error 21)");
}

// Documents built to exhaust an extractor end in their usual answers or in the aborted-extraction
// text, and the reading costs the program no memory: a million saved graphics states (a 2.5 kB file
// that holds about a gigabyte in poppler) ends at the reader's own memory limit.
TEST_F(WorkspaceFiles, HostilePdfsEndInFailureTextsAndCostTheProgramNoMemory) {
  testing::write_hostile_pdfs(ws, {"million_q.pdf", "deep_array.pdf", "ref_cycle.pdf", "page_loop.pdf",
                                   "pages_3000.pdf", "plain.pdf"});
  const std::string no_text =
      "the PDF has no extractable text \u2014 it is likely a scanned image (OCR is not supported in v1)";
  ToolResult q = read_file_tool(ctx, "million_q.pdf");
  EXPECT_FALSE(q.ok);
  EXPECT_EQ(q.text, "could not parse the PDF (it may be malformed or encrypted)");
  EXPECT_LT(testing::resident_mib(::getpid()), 200);
  EXPECT_EQ(read_file_tool(ctx, "deep_array.pdf").text, no_text);
  EXPECT_EQ(read_file_tool(ctx, "ref_cycle.pdf").text, no_text);
  EXPECT_EQ(read_file_tool(ctx, "page_loop.pdf").text, "Looped");
  ToolResult many = read_file_tool(ctx, "pages_3000.pdf");
  EXPECT_TRUE(many.ok);
  size_t pages = 0;
  // Steps on by 9, the length of the phrase, so that a hit is counted once.
  for (size_t at = 0; (at = many.text.find("Same page", at)) != std::string::npos; at += 9) ++pages;
  EXPECT_EQ(pages, 3000u);
  EXPECT_TRUE(many.text.starts_with("Same page") && many.text.ends_with("Same page"));
  ToolResult plain = read_file_tool(ctx, "plain.pdf");
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.text, "Plain text here");
}

// A second process swaps a folder of the workspace for a link to an outside folder and back, as fast
// as it can, while the tools read and write through that folder: nothing outside is ever read or made.
TEST_F(WorkspaceFiles, SwappingAFolderForALinkNeverLeadsOutside) {
  fs::create_directories(ws / "sub");
  write_file(ws / "sub" / "secret.txt", "inside");
  const fs::path outside = outer.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "outside");
  fs::create_directory_symlink(outside, ws / "swap");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE trades the two names in one step, so sub exists at every moment, either as
      // the folder or as the link. Two plain renames would leave a gap in which the calls merely
      // find nothing.
      if (::renameat2(AT_FDCWD, (ws / "sub").c_str(), AT_FDCWD, (ws / "swap").c_str(), RENAME_EXCHANGE) ==
          0) {
        ++swaps;
      }
    }
  });
  int read_outside = 0;
  int read_inside = 0;
  int wrote = 0;
  for (int i = 0; i < 4000; ++i) {
    ToolResult r = read_file_tool(ctx, "sub/secret.txt");
    if (r.text == "outside") ++read_outside;
    if (r.text == "inside") ++read_inside;
    // A new name each round, so any file made outside stays to be counted. Failures are expected
    // while sub is the link.
    if (write_file_tool(ctx, "sub/new-" + std::to_string(i) + ".txt", "x").ok) ++wrote;
  }
  stop = true;
  swapper.join();
  size_t made_outside = 0;
  // secret.txt was put there by the test; anything else came through the link.
  for (const auto& e : fs::directory_iterator(outside)) made_outside += e.path().filename() != "secret.txt";
  EXPECT_EQ(read_outside, 0);
  EXPECT_EQ(made_outside, 0u);
  // The race was run: the swaps happened and the tools got through between them.
  EXPECT_GT(swaps.load(), 1000);
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(wrote, 0);
}

// Links that stay inside the workspace keep working through the descriptor-relative opening, relative
// or absolute, on the way or as the file itself.
TEST_F(WorkspaceFiles, LinksInsideTheWorkspaceStillLeadWhereTheyPoint) {
  fs::create_directories(ws / "real");
  write_file(ws / "real" / "doc.txt", "the doc");
  fs::create_directory_symlink("real", ws / "rel");
  fs::create_directory_symlink(ws / "real", ws / "abs");
  fs::create_symlink(ws / "real" / "doc.txt", ws / "alias.txt");
  for (const char* path : {"real/doc.txt", "rel/doc.txt", "abs/doc.txt", "alias.txt", "rel/../alias.txt"}) {
    EXPECT_EQ(read_file_tool(ctx, path).text, "the doc") << path;
  }
  // The answer counts bytes and repeats the path as given, while the file lands in real.
  EXPECT_EQ(write_file_tool(ctx, "abs/new.txt", "n").text, "wrote 1 bytes to abs/new.txt");
  EXPECT_EQ(write_file_tool(ctx, "rel/doc.txt", "changed").text, "wrote 7 bytes to rel/doc.txt");
  EXPECT_EQ(testing::read_file(ws / "real" / "new.txt"), "n");
  EXPECT_EQ(testing::read_file(ws / "real" / "doc.txt"), "changed");
  EXPECT_EQ(list_dir_tool(ctx, "abs").text, "doc.txt\t7 bytes\nnew.txt\t1 bytes\n");
  EXPECT_EQ(list_dir_tool(ctx, "alias.txt").text, "not a directory");
  // The guard accepts the workspace folder itself; opening it for writing is what fails.
  EXPECT_EQ(write_file_tool(ctx, ".", "x").text, "Is a directory (os error 21)");
  EXPECT_EQ(read_file_tool(ctx, "real").text, "Is a directory (os error 21)");
}

TEST_F(WorkspaceFiles, WritesThroughTheGuard) {
  // é takes two bytes in UTF-8, so the text counts as 3.
  ToolResult made = write_file_tool(ctx, "./new.txt", "h\u00e9");
  EXPECT_TRUE(made.ok);
  EXPECT_EQ(made.text, "wrote 3 bytes to ./new.txt");
  EXPECT_EQ(testing::read_file(ws / "new.txt"), "h\u00e9");
  EXPECT_TRUE(write_file_tool(ctx, "new.txt", "replaced").ok);
  EXPECT_EQ(testing::read_file(ws / "new.txt"), "replaced");
  EXPECT_TRUE(
      write_file_tool(ctx, "missing/x.txt", "x").text.starts_with("parent directory does not exist: "));
  // A refused write must not have created the folder on the way.
  EXPECT_FALSE(fs::exists(ws / "missing"));
  write_file(outer.path() / "target.txt", "keep");
  fs::create_symlink(outer.path() / "target.txt", ws / "link.txt");
  EXPECT_EQ(write_file_tool(ctx, "link.txt", "x").text, "refusing to write through a symlink");
  // The refusal came before anything was written to the link's target.
  EXPECT_EQ(testing::read_file(outer.path() / "target.txt"), "keep");
  fs::create_directories(ws / "d");
  EXPECT_FALSE(write_file_tool(ctx, "d", "x").ok);
  EXPECT_TRUE(fs::is_directory(ws / "d"));
}

}  // namespace
}  // namespace varno
