# Turns the JSON results of the benchmark programs (one file per program,
# named PROGRAM.json, as Google Benchmark writes them with
# --benchmark_out_format=json) into one table: each row a figure, its value,
# its goal and whether the goal is met. Used by bench.sh; plain POSIX awk, so
# it runs with Debian's mawk.
#
#   awk -f bench_table.awk build-bench/bench-results/*.json
#
# Google Benchmark writes one "key": value pair per line, which is all this
# reads. A figure whose benchmark did not run shows "not measured".
#
# A last line counts the goals met. With -v check=1 it exits with status 1
# when a figure misses its goal, or a figure that has a goal was not
# measured.

FNR == 1 {
  prog = FILENAME
  sub(/.*\//, "", prog)
  sub(/\.json$/, "", prog)
  inBenchmarks = 0
}
/"benchmarks": \[/ { inBenchmarks = 1; next }
inBenchmarks && /^ *"name": "/ {
  name = $0
  sub(/^ *"name": "/, "", name)
  sub(/",?$/, "", name)
  current = prog "/" name
  next
}
inBenchmarks && /^ *"error_message": "/ {
  msg = $0
  sub(/^ *"error_message": "/, "", msg)
  sub(/",?$/, "", msg)
  failed[current] = msg
  next
}
inBenchmarks && /^ *"[A-Za-z0-9_]+": -?[0-9]/ {
  key = $0
  sub(/^ *"/, "", key)
  sub(/".*/, "", key)
  v = $0
  sub(/^[^:]*: /, "", v)
  sub(/,$/, "", v)
  value[current, key] = v + 0
  seen[current, key] = 1
}

# The value of counter key of benchmark b (the median of repetitions when
# there are some), or "" when there is none.
function get(b, key) {
  if (b in failed) return ""
  return getAny(b, key)
}

# The same, also from a benchmark that stopped with an error.
function getAny(b, key,   m) {
  m = b "_median"
  if ((m, key) in seen) return value[m, key]
  if ((b, key) in seen) return value[b, key]
  return ""
}

# n with thousands separated by commas, rounded to an integer.
function whole(n,   s, out, neg) {
  s = sprintf("%.0f", n)
  neg = ""
  if (substr(s, 1, 1) == "-") { neg = "-"; s = substr(s, 2) }
  out = ""
  while (length(s) > 3) {
    out = "," substr(s, length(s) - 2) out
    s = substr(s, 1, length(s) - 3)
  }
  return neg s out
}

function fixed(n, decimals) { return sprintf("%." decimals "f", n) }

function addRow(figure, shown, goal, met) {
  rows++
  fig[rows] = figure
  val[rows] = shown
  gl[rows] = goal
  ok[rows] = met
}

# A row for one number: shown as text, met when cmp holds against limit
# ("<", "<=", ">=", "==" or "" for a figure without a goal).
function row(figure, x, text, goal, cmp, limit,   met) {
  if (x == "") {
    addRow(figure, "not measured", goal, cmp == "" ? "-" : "?")
    return
  }
  met = "-"
  if (cmp == "<") met = (x < limit) ? "yes" : "NO"
  if (cmp == "<=") met = (x <= limit) ? "yes" : "NO"
  if (cmp == ">=") met = (x >= limit) ? "yes" : "NO"
  if (cmp == "==") met = (x == limit) ? "yes" : "NO"
  addRow(figure, text, goal, met)
}

# Requests per second through the bot's request path against the raw cost of
# starting and reaping the client double, from the given number of threads.
function requestRow(threads,   send, raw, over, figure) {
  send = get("chat_bench/BM_SendText/real_time/threads:" threads, "items_per_second")
  raw = get("chat_bench/BM_RawSpawn/real_time/threads:" threads, "items_per_second")
  figure = "Chat requests per second, " threads (threads == 1 ? " thread" : " threads")
  if (send == "" || raw == "") {
    row(figure, "", "", "<= 10% below raw spawns", "<=", 10)
    return
  }
  over = (raw - send) / raw * 100
  row(figure, over,
      whole(send) "/s, raw spawns " whole(raw) "/s (" \
      (over >= 0 ? fixed(over, 1) "% below)" : fixed(-over, 1) "% above)"),
      "<= 10% below raw spawns", "<=", 10)
}

# Welcome replies when n chat_conv lines arrive at once, against half the rate
# of 16 threads spawning the double directly, measured just before.
function burstRow(n,   b, figure, made, rate, raw, goal, met, missing, extra, shown) {
  b = "bot_bench/BM_WelcomeBurst/" n "/iterations:1/manual_time"
  figure = "Welcome replies, " whole(n) " new conversations at once"
  made = getAny(b, "replies")
  rate = get(b, "replies_per_s")
  raw = getAny(b, "raw16_spawns_per_s")
  goal = "each conversation one, >= half of raw 16-thread spawns"
  if (raw != "") goal = "each conversation one, >= " whole(raw / 2) "/s (half of raw 16-thread spawns)"
  if (made == "" || rate == "" || raw == "") {
    if (made != "") {
      addRow(figure, whole(made) " of " whole(n) " made", goal, "NO")
    } else {
      row(figure, "", "", goal, ">=", 0)
    }
    return
  }
  missing = get(b, "conversations_missing")
  extra = get(b, "replies_extra")
  met = (made == n && rate >= raw / 2 && missing + 0 == 0 && extra + 0 == 0) ? "yes" : "NO"
  shown = whole(made) " of " whole(n) " at " whole(rate) "/s"
  if (missing != "") shown = shown "; " whole(missing) " conversations without, " whole(extra) " extra"
  addRow(figure, shown, goal, met)
}

# A burst of greetings and meetings under a limit of the machine: every event
# answered, no meeting turned into the apology; and beside it the threads
# and memory the bot held at its peak.
function limitRow(arg, what,   b, figure, made, want, sorry, stalled, shown, met) {
  b = "bot_bench/BM_BurstUnderLimit/limit:" arg "/iterations:1/manual_time"
  figure = "Running bot, " what
  # The machine does not let the bench put the bot under the limit (such as
  # a build in a directory the bot's user may not enter): no figure, and no
  # failure of the bot either.
  if ((b in failed) && failed[b] ~ /^not measurable/) {
    addRow(figure, failed[b], "all answered, no apology", "n/a")
    addRow(figure ": peak threads, memory", "not measurable here", "none set", "-")
    return
  }
  made = get(b, "replies")
  want = get(b, "expected")
  sorry = get(b, "apologies")
  stalled = get(b, "stalled")
  if (made == "" || want == "") {
    row(figure, "", "", "all answered, no apology")
    row(figure ": peak threads, memory", "", "", "none set")
    return
  }
  shown = whole(made) " of " whole(want) " answered, " whole(sorry) " apologies, in " \
    fixed(get(b, "seconds"), 1) " s"
  if (stalled == 1 && get(b, "ended") == 1) shown = shown " (the bot ended)"
  else if (stalled == 1) shown = shown " (stalled: no reply for 20 s)"
  met = (made == want && sorry == 0) ? "yes" : "NO"
  addRow(figure, shown, "all answered, no apology", met)
  addRow(figure ": peak threads, memory",
    whole(get(b, "peak_threads")) " threads, " fixed(get(b, "peak_rss_MiB"), 1) " MiB",
    "none set", "-")
}

# The mixed soak of n lines: every reply exact, and the threads and memory
# it took. With goals, the 250,000-line run's; without, report only.
function soakRow(n, goals,   s, figure, wanted, shown, x) {
  s = "bot_bench/BM_MixedSoak/" n "/iterations:1/manual_time"
  figure = "Mixed soak, " whole(n) " lines"
  wanted = get(s, "replies_wanted")
  if (wanted == "") {
    row(figure ": replies", "", "", goals ? "each event its one reply, no apology" : "none set", goals ? "==" : "", 1)
    row(figure ": peak threads", "", "", goals ? "<= 500" : "none set", goals ? "<=" : "", 500)
    row(figure ": peak resident memory", "", "", goals ? "<= 64 MiB" : "none set", goals ? "<=" : "", 64)
    row(figure ": resident 10 s after the last reply", "", "", goals ? "<= 32 MiB" : "none set", goals ? "<=" : "", 32)
    return
  }
  shown = whole(get(s, "replies_right")) " of " whole(wanted) " right, " \
    whole(get(s, "replies_missing")) " missing, " whole(get(s, "replies_extra")) " extra, " \
    whole(get(s, "apologies")) " apologies; " fixed(get(s, "seconds"), 1) " s"
  if (get(s, "ended") == 1) shown = shown " (the bot ended)"
  else if (get(s, "timed_out") == 1) shown = shown " (replies stopped coming)"
  x = (get(s, "exact") == 1 && get(s, "apologies") == 0) ? 1 : 0
  row(figure ": replies", x, shown,
      goals ? "each event its one reply, no apology" : "none set", goals ? "==" : "", 1)
  x = get(s, "peak_threads")
  row(figure ": peak threads", x, whole(x), goals ? "<= 500" : "none set", goals ? "<=" : "", 500)
  x = get(s, "peak_rss_MiB")
  row(figure ": peak resident memory", x, fixed(x, 1) " MiB (idle " fixed(get(s, "idle_rss_MiB"), 1) ")",
      goals ? "<= 64 MiB" : "none set", goals ? "<=" : "", 64)
  x = get(s, "rss_after_10s_MiB")
  row(figure ": resident 10 s after the last reply", x, fixed(x, 1) " MiB",
      goals ? "<= 32 MiB" : "none set", goals ? "<=" : "", 32)
}

# 200 meetings at once against a service that is slow (delay ms) or never
# answers (0): when their replies came, and whether each is what it must be
# (an apology, or a meeting).
function latencyRow(delay, what, kind, limit,   l, figure, made, goal, shown, met) {
  l = "bot_bench/BM_MeetingLatency/delay_ms:" delay "/iterations:1/manual_time"
  figure = "200 meetings at once, " what
  goal = "all 200 " (kind == "apologies" ? "apologise" : "made") ", the last within " limit " s"
  made = get(l, kind)
  if (made == "" || get(l, "last_s") == "") {
    row(figure, "", "", goal, "<=", limit)
    return
  }
  shown = whole(made) " " kind ", " whole(get(l, "missing")) " missing; replies at " \
    fixed(get(l, "first_s"), 1) " / " fixed(get(l, "median_s"), 1) " / " \
    fixed(get(l, "last_s"), 1) " s (first / median / last)"
  met = (made == 200 && get(l, "missing") == 0 && get(l, "last_s") <= limit) ? "yes" : "NO"
  addRow(figure, shown, goal, met)
}

END {
  x = get("json_bench/BM_DecodeChatLines", "bytes_per_second")
  row("Decoding realistic chat lines into records", x,
      fixed(x / 1e6, 0) " MB/s", ">= 1 GB/s", ">=", 1e9)

  t = "stream_bench/BM_Throughput/iterations:1/manual_time"
  x = get(t, "lines_per_s")
  row("Event stream: lines per second", x, whole(x) "/s", ">= 100,000/s", ">=", 100000)
  x = get(t, "cpu_us_per_line")
  row("Event stream: CPU per line", x, fixed(x, 2) " us", "< 10 us", "<", 10)
  x = get(t, "peak_rss_MiB")
  row("Event stream: peak memory", x, fixed(x, 1) " MiB", "< 16 MiB", "<", 16)

  # From the line's write to its handler's start. Part of it is the client
  # double passing the line on, which BM_LatencyOfTheDoubleAlone measures;
  # the goal is for the bot's own part.
  l = "stream_bench/BM_Latency/iterations:1"
  x = get(l, "median_us")
  hop = get("stream_bench/BM_LatencyOfTheDoubleAlone/iterations:1", "median_us")
  if (x != "" && hop != "") {
    row("Dispatch latency, median", x - hop,
        whole(x - hop) " us (" whole(x) " us less the double's own " whole(hop) " us)",
        "< 100 us", "<", 100)
  } else {
    row("Dispatch latency, median", x, whole(x) " us, the double's hop included",
        "< 100 us", "<", 100)
  }
  x = get(l, "p99_us")
  row("Dispatch latency, 99th percentile", x, whole(x) " us", "none set", "", 0)

  requestRow(1)
  requestRow(16)

  m = "meeting_bench/BM_MeetingPooledClient/iterations:200/manual_time"
  x = get(m, "median_ms")
  row("Meeting latency, median (local service)", x, fixed(x, 2) " ms", "none set", "", 0)
  x = get(m, "first_handshakes")
  row("TLS handshakes, first meeting", x, fixed(x, 0), "<= 1", "<=", 1)
  x = get(m, "handshakes_per_meeting")
  row("TLS handshakes per later meeting", x, fixed(x, 2), "0", "==", 0)

  # The handlers wait on the loop: its one thread is all the process runs
  # at the peak (the sampler's own thread not counted).
  b = "stream_bench/BM_Burst/iterations:1"
  x = get(b, "peak_running")
  y = get(b, "peak_threads")
  row("Burst of 10,000 blocked handlers: at once", x,
      whole(x) " at once, " whole(y) (y == 1 ? " thread" : " threads") " at peak",
      "all 10,000 at once", ">=", 10000)
  # 10,000 idle threads would take 81 MiB, the ceiling the goal keeps; a
  # handler waiting on the loop holds its frames and its record, over what
  # the process held before the burst.
  x = get(b, "peak_rss_MiB")
  y = get(b, "rss_before_MiB")
  if (x != "" && y != "") x = x - y
  row("Burst of 10,000 blocked handlers: memory", x,
      fixed(x, 1) " MiB over " fixed(y, 1) " MiB before, " \
      fixed(get(b, "KiB_per_handler"), 2) " KiB per waiting handler",
      "<= 97.2 MiB (10,000 idle threads' 81 MiB + 20%)", "<=", 97.2)

  # Resident memory counts the shared libraries whole (libcurl's and its
  # dependencies' take most of it), which the bot cannot give back; what it
  # costs of its own are the pages it has written: heap, stacks, the data of
  # its libraries (Private_Dirty). Pss shares each page among the processes
  # that map it, so it moves with what else runs on the machine.
  i = "bot_bench/BM_IdleMemory/iterations:1"
  x = get(i, "idle_rss_KiB")
  row("Running bot, idle resident memory", x,
      fixed(x / 1024, 1) " MiB (" fixed(get(i, "anon_KiB") / 1024, 1) " anonymous, " \
      fixed(get(i, "file_KiB") / 1024, 1) " file)", "none set (shared libraries included)", "", 0)
  x = get(i, "private_dirty_KiB")
  row("Running bot, idle memory of its own", x,
      fixed(x / 1024, 1) " MiB written (Private_Dirty); Pss " fixed(get(i, "pss_KiB") / 1024, 1) \
      " MiB, of it " fixed(get(i, "pss_anon_KiB") / 1024, 1) " anonymous", "< 3 MiB written", "<", 3 * 1024)
  f = "bot_bench/BM_InFlightHandlers/iterations:1"
  x = get(f, "KiB_per_handler")
  row("Running bot, memory per in-flight handler", x,
      fixed(x, 1) " KiB (1,000 waiting, " fixed(get(f, "rss_before_KiB") / 1024, 1) \
      " -> " fixed(get(f, "rss_waiting_KiB") / 1024, 1) " MiB)", "< 24 KiB", "<", 24)

  burstRow(2000)
  burstRow(20000)

  # The dispatch on one processor and on all of them: the pinned bot is the
  # yardstick for the unpinned one.
  p = "bot_bench_dispatch/BM_ChatLineCpu/pinned:1/iterations:1/manual_time"
  u = "bot_bench_dispatch/BM_ChatLineCpu/pinned:0/iterations:1/manual_time"
  pc = get(p, "cpu_us_per_line"); pl = get(p, "lines_per_s"); ps = get(p, "cs_per_line")
  uc = get(u, "cpu_us_per_line"); ul = get(u, "lines_per_s"); us = get(u, "cs_per_line")
  x = pl
  row("Plain chat lines, bot pinned to one CPU", x,
      whole(pl) "/s, " fixed(pc, 2) " us CPU, " (ps == "" ? "switches not counted" : fixed(ps, 2) " context switches") " per line",
      "none set (the yardstick)", "", 0)
  goal = "<= 8 us and <= 1.2 x pinned"
  if (pc != "") goal = goal " (" fixed(1.2 * pc, 2) " us)"
  if (uc == "" || pc == "") {
    row("Plain chat lines, all CPUs: CPU per line", "", "", goal, "<=", 8)
  } else {
    # Instructions and cycles per line, where the machine counts them, tell
    # more work from the same work stalled longer.
    pi = get(p, "instructions_per_line"); ui = get(u, "instructions_per_line")
    py = get(p, "cycles_per_line"); uy = get(u, "cycles_per_line")
    work = ""
    if (pi != "" && ui != "" && py != "" && uy != "")
      work = "; per line " whole(ui) " instructions in " whole(uy) " cycles, pinned " \
        whole(pi) " in " whole(py)
    addRow("Plain chat lines, all CPUs: CPU per line",
      fixed(uc, 2) " us (" fixed(uc / pc, 2) " x pinned" work ")", goal,
      (uc <= 8 && uc <= 1.2 * pc) ? "yes" : "NO")
  }
  goal = ">= pinned"
  if (pl != "") goal = goal " (" whole(pl) "/s)"
  if (ul == "" || pl == "") {
    row("Plain chat lines, all CPUs: lines per second", "", "", goal, ">=", 0)
  } else {
    addRow("Plain chat lines, all CPUs: lines per second", whole(ul) "/s", goal,
      ul >= pl ? "yes" : "NO")
  }
  row("Plain chat lines, all CPUs: context switches per line", us,
      fixed(us, 2) " (pinned " (ps == "" ? "-" : fixed(ps, 2)) ")", "none set", "", 0)

  # 2,000 greetings and 50 meetings; 500 greetings and 200 meetings.
  limitRow(0, "16 descriptors, 2,050 events")
  limitRow(1, "40 tasks, 700 events")

  soakRow(250000, 1)
  soakRow(1000000, 0)
  latencyRow(0, "service never answers", "apologies", 35)
  latencyRow(5000, "service answers after 5 s", "meetings", 15)

  a = "bot_bench/BM_RssAfterBurst/iterations:1"
  x = get(a, "rss_after_MiB")
  y = get(a, "idle_rss_MiB")
  t = get(a, "ms_to_settle")
  if (x != "" && y != "") {
    shown = fixed(x, 1) " MiB " (t >= 0 ? whole(t) " ms" : "5 s") " after the last reply (idle " \
      fixed(y, 1) ", peak " fixed(get(a, "peak_rss_MiB"), 1) " MiB; " \
      whole(get(a, "replies")) " of " whole(get(a, "expected")) " answered)"
    addRow("Running bot, memory after 2,200 events", shown,
      "<= idle + 8 MiB within 5 s", (t >= 0 && x <= y + 8) ? "yes" : "NO")
  } else {
    row("Running bot, memory after 2,200 events", "", "",
      "<= idle + 8 MiB within 5 s", "<=", 0)
  }

  w1 = length("Figure"); w2 = length("Value"); w3 = length("Goal")
  for (r = 1; r <= rows; r++) {
    if (length(fig[r]) > w1) w1 = length(fig[r])
    if (length(val[r]) > w2) w2 = length(val[r])
    if (length(gl[r]) > w3) w3 = length(gl[r])
  }
  format = "%-" w1 "s  %-" w2 "s  %-" w3 "s  %s\n"
  printf format, "Figure", "Value", "Goal", "Met"
  line1 = ""; line2 = ""; line3 = ""
  for (c = 0; c < w1; c++) line1 = line1 "-"
  for (c = 0; c < w2; c++) line2 = line2 "-"
  for (c = 0; c < w3; c++) line3 = line3 "-"
  printf format, line1, line2, line3, "---"
  for (r = 1; r <= rows; r++) printf format, fig[r], val[r], gl[r], ok[r]
  for (b in failed) {
    if (failed[b] ~ /^not measurable/) print "not measurable: " b ": " failed[b]
    else print "failed: " b ": " failed[b]
  }

  goals = 0; met = 0; missed = 0; unmeasured = 0; notHere = 0
  for (r = 1; r <= rows; r++) {
    if (ok[r] == "n/a") notHere++
    if (ok[r] == "-" || ok[r] == "n/a") continue
    goals++
    if (ok[r] == "yes") met++
    if (ok[r] == "NO") missed++
    if (ok[r] == "?") unmeasured++
  }
  print ""
  printf "%d of %d goals met", met, goals
  if (missed > 0) printf ", %d missed", missed
  if (unmeasured > 0) printf ", %d not measured", unmeasured
  if (notHere > 0) printf "; %d not measurable on this machine", notHere
  print ""
  if (check && (missed > 0 || unmeasured > 0)) exit 1
}
