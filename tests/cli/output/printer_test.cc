/*
 * Renders one fixture record in each output format and checks the result, partly as literal text
 * and partly by letting jq and Python's yaml module read it back. print_result and
 * print_event_line write into an OutputSink, here mostly a memory buffer, while render_result
 * hands the text back directly. The read-back tests start outside programs, so they need jq and a
 * Python that has the yaml module. Write errors come from a flag on the memory sink and from a
 * real pipe that has lost its reader.
 */
#include "cli/output/printer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "cli/process_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

class MemorySink final : public OutputSink {
 public:
  // Fails before touching bytes, so a failed write leaves nothing behind. Successful writes
  // append, which lets several event lines collect in one sink.
  Status<std::string> write_all(std::string_view b) override {
    if (fail) return err(std::string("No space left on device"));
    bytes += b;
    return {};
  }
  std::string bytes;
  bool fail = false;
};

// One small record with the shapes real reports have: nested objects, a
// sorted map, a list, null, a left-out field and texts a YAML reader would
// otherwise mistake for other types.
OutValue printed_fixture() {
  std::optional<std::string> absent;
  OutValue target = OutValue::object();
  target.set("address", "10.0.0.5:7000").set("node_id", uint64_t{31});
  OutValue list = OutValue::array();
  // Left unquoted in YAML, these would read back as a boolean, an integer, null, a timestamp, a
  // mapping and, under the YAML 1.1 rules PyYAML follows, another boolean.
  list.push("true").push("42").push("").push("2024-01-01T00:00:00Z").push("a: b").push("yes");
  OutValue rec = OutValue::object();
  // An empty optional given to set_if drops the key, while the same optional wrapped in OutValue
  // further down keeps its key with a null value.
  rec.set_if("ref_name", absent);
  rec.set("mode", "temporary_supervisor");
  rec.set("target", target);
  rec.set("bind", OutValue(absent));
  rec.set("provenance", OutValue::sorted_map(std::map<std::string, std::string>{
                            {"psk", "flag"}, {"bind", "unused"}, {"mode", "command"}}));
  rec.set("tricky", list);
  rec.set("text", "line one\nline \"two\" \u00b5 \\");
  // The largest uint64_t. Passing it through a double would round it up to 18446744073709551616.
  rec.set("big", uint64_t{18446744073709551615u});
  rec.set("neg", int64_t{-3});
  rec.set("ok", false);
  rec.set("empty_list", OutValue::array());
  rec.set("empty_obj", OutValue::object());
  return rec;
}

// EXPECT is used because a fatal ASSERT needs a function returning void. After a failed print the
// caller still gets whatever reached the sink.
std::string render(std::optional<OutputFormat> f) {
  MemorySink sink;
  EXPECT_TRUE(print_result(printed_fixture(), f, "write output", sink).ok());
  return sink.bytes;
}

TEST(Printer, JsonTableTextAndOmittedAreTheSamePrettyJson) {
  const std::string json = render(OutputFormat::Json);
  EXPECT_EQ(render(OutputFormat::Table), json);
  EXPECT_EQ(render(OutputFormat::Text), json);
  EXPECT_EQ(render(std::nullopt), json);
  ASSERT_GE(json.size(), 2u);
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  // The 34 characters are the brace, the newline, two spaces, 8 for the key with its colon and
  // space, and 22 for the quoted value. As ref_name is dropped, mode has to come first.
  EXPECT_EQ(json.substr(0, 34), "{\n  \"mode\": \"temporary_supervisor\"");
  EXPECT_NE(json.find("\n  \"target\": {\n    \"address\": \"10.0.0.5:7000\",\n    \"node_id\": 31\n  },\n"),
            std::string::npos);
  EXPECT_NE(json.find("\"bind\": null"), std::string::npos);
  EXPECT_EQ(json.find("ref_name"), std::string::npos);
  // Key order is declaration order; the map is sorted by key.
  auto keys = test::run_process({"jq", "-r", "[keys_unsorted, (.provenance|keys_unsorted)] | map(join(\",\")) | .[]"}, json);
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  // keys_unsorted reports keys in input order; jq's plain keys would sort them and hide a wrong
  // order. The first line is the record, the second its provenance map.
  EXPECT_EQ(keys.out,
            "mode,target,bind,provenance,tricky,text,big,neg,ok,empty_list,empty_obj\n"
            "bind,mode,psk\n");
}

TEST(Printer, NdjsonIsOneCompactLine) {
  const std::string line = render(OutputFormat::Ndjson);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline has to be the last character, so the line break inside the text field must
  // come out escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.substr(0, 32), "{\"mode\":\"temporary_supervisor\",\"");
  // With -n jq reads no input, and with -e a false result gives a nonzero exit code, so the exit
  // code alone carries the comparison.
  auto same = test::run_process({"jq", "-e", "--argjson", "a", line, "--argjson", "b", render(OutputFormat::Json), "-n", "$a == $b"});
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
}

TEST(Printer, YamlReadsBackAsTheSameValue) {
  const std::string yaml = render(OutputFormat::Yaml);
  EXPECT_EQ(yaml.rfind("---", 0), std::string::npos);
  testing::TempDir dir;
  const std::string ypath = dir / "rec.yaml";
  const std::string jpath = dir / "rec.json";
  testing::write_text(ypath, yaml);
  testing::write_text(jpath, render(OutputFormat::Json));
  // safe_load gives plain scalars a type, so a text that lost its quotes compares unequal. The key
  // lists are compared first because equality of Python dicts ignores order.
  auto r = test::run_process(
      {ZEV_SYSTEM_PYTHON, "-c",
       "import json,sys,yaml\n"
       "y=yaml.safe_load(open(sys.argv[1]))\n"
       "j=json.load(open(sys.argv[2]))\n"
       "assert list(y)==list(j), (list(y), list(j))\n"
       "assert y==j, (y, j)\n",
       ypath, jpath});
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << yaml;
}

// Variants with fields are tagged mappings in YAML and one-member objects in
// JSON; integer-keyed maps have plain integer keys in YAML.
TEST(Printer, YamlVariantTagsAndIntegerKeys) {
  OutValue drain = OutValue::object();
  drain.set("node", uint64_t{5}).set("drain_for", OutValue());
  OutValue degraded = OutValue::object();
  degraded.set("reason", "disk: full");
  OutValue rows = OutValue::integer_map();
  // Sorted as text, 10 would come before 9; the expected output has 9 first.
  rows.add_new("9", OutValue::variant("Degraded", degraded)).add_new("10", "Healthy");
  OutValue health = OutValue::array();
  health.push(OutValue::variant("Degraded", degraded)).push("Healthy");
  OutValue rec = OutValue::object();
  rec.set("event", OutValue::variant("Drain", drain)).set("outcome", "Accepted").set("rows", rows);
  // A text key made of digits must be quoted, or YAML would read 007 as the integer 7.
  rec.set("health", health).set("names", OutValue::sorted_map(std::map<std::string, uint64_t>{{"007", 1}}));

  auto yaml = render_result(rec, OutputFormat::Yaml);
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("event: !Drain\n  node: 5\n  drain_for: null\noutcome: Accepted\n"), std::string::npos)
      << *yaml;
  EXPECT_NE(yaml->find("rows:\n  9: !Degraded\n    reason: \"disk: full\"\n  10: Healthy\n"), std::string::npos)
      << *yaml;
  EXPECT_NE(yaml->find("health:\n  - !Degraded\n    reason:"), std::string::npos) << *yaml;
  auto json = render_result(rec, OutputFormat::Json);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"event\": {\n    \"Drain\": {\n      \"node\": 5,"), std::string::npos) << *json;

  // A YAML reader that knows the tags gets the JSON value back, integer keys
  // as integers and text keys as text.
  testing::TempDir dir;
  testing::write_text(dir / "rec.yaml", *yaml);
  testing::write_text(dir / "rec.json", *json);
  // SafeLoader rejects tags it does not know, so the added constructor turns each tagged mapping
  // into a dict with the tag as its one key, which is the JSON form. JSON keys are text, so the
  // integer keys of rows are converted before the comparison.
  auto r = test::run_process(
      {ZEV_SYSTEM_PYTHON, "-c",
       "import json,sys,yaml\n"
       "L=yaml.SafeLoader\n"
       "L.add_multi_constructor('!', lambda l,s,n: {s: l.construct_mapping(n, deep=True)})\n"
       "y=yaml.load(open(sys.argv[1]), Loader=L)\n"
       "j=json.load(open(sys.argv[2]))\n"
       "assert list(y['rows'])==[9,10], y\n"
       "assert list(y['names'])=='007'.split(), y\n"
       "y['rows']={str(k):v for k,v in y['rows'].items()}\n"
       "assert y==j, (y, j)\n",
       dir / "rec.yaml", dir / "rec.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << *yaml;
}

TEST(Printer, EventLines) {
  MemorySink sink;
  OutValue ev = OutValue::object();
  ev.set("event", "started").set("port", uint64_t{7000});
  // Each YAML event opens with its own --- marker, so events written one after another remain
  // separate documents.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(print_event_line(ev, OutputFormat::Yaml, sink).ok());
  EXPECT_EQ(sink.bytes, "---\nevent: started\nport: 7000\n---\nevent: started\nport: 7000\n---\nevent: started\nport: 7000\n");
  // Json is compact here, unlike in print_result, so that an event takes exactly one line.
  for (OutputFormat f : {OutputFormat::Json, OutputFormat::Ndjson, OutputFormat::Table, OutputFormat::Text}) {
    MemorySink s;
    ASSERT_TRUE(print_event_line(ev, f, s).ok());
    EXPECT_EQ(s.bytes, "{\"event\":\"started\",\"port\":7000}\n");
  }
}

TEST(Printer, ResolvingAnOmittedFormat) {
  // The flag matters when the format is omitted: true gives Table, or Text for a stream, and false
  // gives Json, or Ndjson for a stream. A format that was given comes back unchanged.
  EXPECT_EQ(resolve_output_format(std::nullopt, true), OutputFormat::Table);
  EXPECT_EQ(resolve_output_format(std::nullopt, false), OutputFormat::Json);
  EXPECT_EQ(resolve_output_format(OutputFormat::Yaml, true), OutputFormat::Yaml);
  EXPECT_EQ(resolve_output_format_stream(std::nullopt, true), OutputFormat::Text);
  EXPECT_EQ(resolve_output_format_stream(std::nullopt, false), OutputFormat::Ndjson);
  EXPECT_EQ(resolve_output_format_stream(OutputFormat::Json, false), OutputFormat::Json);
}

TEST(Printer, WriteFailuresBecomeExitOne) {
  MemorySink full;
  full.fail = true;
  auto r = print_result(printed_fixture(), OutputFormat::Json, "write target inspection", full);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("write target inspection: No space left on device", 1));

  // A pipe whose reader has gone: the broken-pipe error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto sink = make_fd_sink(fds[1]);
  auto w = print_result(printed_fixture(), OutputFormat::Ndjson, "write output", *sink);
  close(fds[1]);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), cli_error("write output: Broken pipe", 1));

  // Text that is not UTF-8 cannot be serialized as JSON.
  OutValue bad = OutValue::object();
  // The byte 0xff cannot occur in UTF-8.
  bad.set("path", std::string("a\xff"));
  MemorySink s;
  auto b = print_result(bad, OutputFormat::Json, "write output", s);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code, 1);
  EXPECT_EQ(b.error().message.rfind("write output: ", 0), 0u);
  // The failure must come before the first write, so that no partial record reaches the sink.
  EXPECT_TRUE(s.bytes.empty());
}

}  // namespace
}  // namespace zev
