// The in-memory backend: profile checks, its one-line report, files kept in memory, forks that
// copy the files and the default streamed run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/sandbox/mock.hpp"
#include "tests/engine/sandbox/fakes.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::sandbox {
namespace {

using test_support::run;

// The backend is a local that is gone on return, so the instance has to work without it. Failure
// is thrown because an ASSERT needs a function returning void.
SandboxInstanceBox provision(SandboxProfile p, std::optional<SandboxResources> limits = std::nullopt) {
  MockSandboxBackend backend;
  SandboxSpec spec;
  spec.profile = p;
  spec.limits = limits;
  spec.from_snapshot = "snap-start";
  auto r = run(backend.provision(std::move(spec)));
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

// The dependency names are all the same filler, as the mock reports only how many there are.
ExecRequest make_request(ExecLanguage l, std::string code, std::size_t deps = 0) {
  ExecRequest req;
  req.language = l;
  req.code = std::move(code);
  req.dependencies.assign(deps, "pkg");
  return req;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MockBackend, ProvisionsDescribedInstances) {
  MockSandboxBackend backend;
  EXPECT_EQ(backend.name(), "mock");
  EXPECT_TRUE(run(backend.is_available()));
  auto a = provision(SandboxProfile::RustOnly, SandboxResources{1, 256, 10, 1});
  const SandboxInfo& info = a->info();
  EXPECT_TRUE(info.id.starts_with("sbx-")) << info.id;
  // Four characters for the prefix and 36 for a UUID in its usual text form.
  EXPECT_EQ(info.id.size(), 4 + 36u);
  EXPECT_EQ(info.backend, "mock");
  EXPECT_EQ(info.from_snapshot, "snap-start");
  EXPECT_EQ(info.boot_ms, 0u);
  // The request was {1, 256, 10, 1}. The first two values are below what this profile needs and
  // are raised to 2 and 2048; the last two are kept as asked.
  EXPECT_EQ(info.limits, (SandboxResources{2, 2048, 10, 1}));
  EXPECT_EQ(info.profile, SandboxProfile::RustOnly);
  EXPECT_NE(provision(SandboxProfile::RustOnly)->info().id, info.id);
}

// Tries each profile with four languages. The loop takes its expectation from profile_permits, so
// it only proves that exec agrees with that table; the fixed Python and Js case below pins one
// real refusal.
TEST(MockExec, RunsWhatTheProfilePermitsAndReportsIt) {
  for (int p = 0; p < kProfileCount; ++p) {
    auto box = provision(SandboxProfile(p));
    // The casts rely on the enumerators being numbered from 0, so a new profile or language is
    // covered only if the bounds here include it.
    for (int l = 0; l < 4; ++l) {
      auto r = run(box->exec(make_request(ExecLanguage(l), "12345678", 2)));
      if (profile_permits(SandboxProfile(p), ExecLanguage(l))) {
        ASSERT_TRUE(r.has_value()) << p << " " << l;
        EXPECT_EQ(r->stdout_text, fmt::format("[mock:{}] ran 8 bytes of code with 2 dependency/-ies",
                                              language_display_name(ExecLanguage(l))));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), SandboxError::profile_refuses(SandboxProfile(p), ExecLanguage(l)));
      }
    }
  }
  auto box = provision(SandboxProfile::PythonOnly);
  auto js = run(box->exec(make_request(ExecLanguage::Js, "x")));
  EXPECT_EQ(js.error().display(), "budget violation: profile PythonOnly cannot run language Js");

  // The report gives the length of print(1), 8 bytes, and not its output, because the code is
  // never run. Repeating the run gives the same text but a new exec id.
  auto first = run(box->exec(make_request(ExecLanguage::Python, "print(1)")));
  auto second = run(box->exec(make_request(ExecLanguage::Python, "print(1)")));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->stdout_text, "[mock:Python] ran 8 bytes of code with 0 dependency/-ies");
  EXPECT_EQ(first->stdout_text, second->stdout_text);
  EXPECT_NE(first->exec_id, second->exec_id);
  EXPECT_TRUE(first->exec_id.starts_with("exec-"));
  EXPECT_EQ(first->exit_code, 0);
  EXPECT_TRUE(first->success);
  EXPECT_FALSE(first->timed_out);
  EXPECT_EQ(first->stderr_text, "");
  EXPECT_EQ(first->started_at, first->finished_at);

  // Multi-byte characters count by byte.
  auto bash = run(box->exec(make_request(ExecLanguage::Bash, "", 3)));
  EXPECT_EQ(bash->stdout_text, "[mock:Bash] ran 0 bytes of code with 3 dependency/-ies");
  auto utf8 = run(box->exec(make_request(ExecLanguage::Bash, "é")));
  EXPECT_EQ(utf8->stdout_text, "[mock:Bash] ran 2 bytes of code with 0 dependency/-ies");
}

TEST(MockExec, RunsNothingOnTheHost) {
  // The random part of the name keeps a file left by something else from failing the test.
  const auto marker = std::filesystem::temp_directory_path() / ("nuvro-mock-" + uuid_v4());
  // FullStack permits Bash, so the command is accepted; a refusal would leave the marker absent
  // for the wrong reason.
  auto box = provision(SandboxProfile::FullStack);
  auto r = run(box->exec(make_request(ExecLanguage::Bash, "touch " + marker.string())));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MockFiles, KeepPathsAsKeysAndForksCopyThem) {
  auto parent = provision(SandboxProfile::PythonOnly);
  auto missing = run(parent->read_file("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "guest agent error: no such file: nope");

  ASSERT_TRUE(run(parent->write_file("a", bytes("one"))));
  // A second write to the same path replaces the content instead of adding to it.
  ASSERT_TRUE(run(parent->write_file("a", bytes("two"))));
  // Paths are plain keys and are not resolved: this entry is found again under exactly this
  // spelling, and /etc/passwd is a different key with nothing stored.
  ASSERT_TRUE(run(parent->write_file("../etc/passwd", bytes("kept"))));
  EXPECT_EQ(*run(parent->read_file("a")), bytes("two"));
  EXPECT_EQ(*run(parent->read_file("../etc/passwd")), bytes("kept"));
  EXPECT_FALSE(run(parent->read_file("/etc/passwd")).has_value());

  // The child gets a new id and snapshot name but the parent's profile and limits.
  auto forked = run(parent->fork());
  ASSERT_TRUE(forked.has_value());
  SandboxInstanceBox child = std::move(*forked);
  EXPECT_NE(child->info().id, parent->info().id);
  EXPECT_TRUE(child->info().id.starts_with("sbx-"));
  ASSERT_TRUE(child->info().from_snapshot.has_value());
  EXPECT_TRUE(child->info().from_snapshot->starts_with("snap-"));
  EXPECT_EQ(child->info().profile, parent->info().profile);
  EXPECT_EQ(child->info().limits, parent->info().limits);

  // The files are copied at the moment of the fork. Later writes cross in neither direction: the
  // child's new "a" leaves the parent at "two", and the parent's "b" is unknown to the child.
  EXPECT_EQ(*run(child->read_file("a")), bytes("two"));
  ASSERT_TRUE(run(child->write_file("a", bytes("child"))));
  ASSERT_TRUE(run(parent->write_file("b", bytes("parent"))));
  EXPECT_EQ(*run(parent->read_file("a")), bytes("two"));
  EXPECT_FALSE(run(child->read_file("b")).has_value());

  // Each snapshot gets its own name, even when nothing changed in between.
  auto s1 = run(parent->snapshot());
  auto s2 = run(parent->snapshot());
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(s1->starts_with("snap-"));
  EXPECT_NE(*s1, *s2);

  // Destroy leaves the files readable through the remaining handle.
  EXPECT_TRUE(run(parent->destroy()));
  EXPECT_EQ(*run(parent->read_file("a")), bytes("two"));
}

// Does not wait, so it sees only chunks already queued. That is enough here because exec_stream
// has put its output in the channel by the time it returns.
std::vector<Bytes> drain_chunks(rt::mpsc::Receiver<Bytes>& rx) {
  std::vector<Bytes> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}

TEST(ExecStream, SendsAtMostOneChunkPerStreamThenTheResult) {
  auto box = provision(SandboxProfile::PythonOnly);
  auto s = run(box->exec_stream(make_request(ExecLanguage::Python, "x")));
  ASSERT_TRUE(s.has_value());
  auto out = drain_chunks(s->stdout_chunks);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], bytes("[mock:Python] ran 1 bytes of code with 0 dependency/-ies"));
  // The mock writes nothing to stderr, and an empty stream gives no chunk at all, not an empty
  // one.
  EXPECT_TRUE(drain_chunks(s->stderr_chunks).empty());
  EXPECT_FALSE(s->stdout_chunks.try_recv().has_value());
  // The result is ready without waiting as well, so the whole run is over once the stream is
  // handed out.
  auto result = s->result.try_recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success);

  // A refusal is returned by exec_stream itself. The caller gets no channels and need not look for
  // the error in the result.
  auto refused = run(box->exec_stream(make_request(ExecLanguage::Rust, "x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SandboxError::profile_refuses(SandboxProfile::PythonOnly, ExecLanguage::Rust));
}

TEST(ExecStream, PassesOneMebibyteOfOutputAsOneChunk) {
  auto script = std::make_shared<testing::FakeScript>();
  // The mock's own report is one short line, so the fake is used to supply 1,048,576 bytes. It
  // does not override exec_stream, so the inherited version is what passes on the text replaced in
  // exec.
  script->stdout_text = std::string(1 << 20, 'x');
  testing::FakeBackend backend(script);
  SandboxSpec spec;
  spec.profile = SandboxProfile::FullStack;
  auto box = run(backend.provision(std::move(spec)));
  ASSERT_TRUE(box.has_value());
  auto s = run((*box)->exec_stream(make_request(ExecLanguage::Bash, "yes")));
  ASSERT_TRUE(s.has_value());
  auto out = drain_chunks(s->stdout_chunks);
  // One chunk of full size shows that the inherited stream does not split long output.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Bytes(1 << 20, 'x'));
}

}  // namespace
}  // namespace nuvro::sandbox
