-- wrk script of the server's load run. Each wrk process plays one role,
-- named in LOAD_ROLE: "alice" or "bob" (their own 0600 picture, the other
-- user's 0600 picture and a listing of their own folder, in turn), "faults"
-- (a crashing and a hanging call, in turn) or "anonymous" (a call without a
-- session). Every answer is counted: answers that carry the other user's
-- marker, answers other than 200 and the JSON envelope ("nonjson"), bodies
-- that are not the envelope whatever the status ("nonenvelope"), statuses,
-- and errors by code. done() prints one JSON line.
local role = os.getenv("LOAD_ROLE")
local token = os.getenv("LOAD_TOKEN")
local other_marker = os.getenv("LOAD_OTHER_MARKER") or ""
local paths = {}
local api = "/webapi/entry.cgi?api=VORNA.Core.ZuvavAzoduz&version=1&method="
if role == "anonymous" then
  paths = { "/webapi/entry.cgi?api=VORNA.Test.Scripted&version=1&method=whoami" }
elseif role == "faults" then
  local test = "/webapi/entry.cgi?api=VORNA.Test.Scripted&version=1&method="
  paths = { test .. "crash", test .. "sleep" }
else
  paths = {
    api .. "info&path=" .. os.getenv("LOAD_OWN_PICTURE"),
    api .. "info&path=" .. os.getenv("LOAD_OTHER_PICTURE"),
    api .. "list&share=" .. os.getenv("LOAD_OWN_FOLDER"),
  }
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  answers, leaks, nonjson, nonenvelope = 0, 0, 0, 0
  codes, statuses = {}, {}
  next_path = 0
end

function request()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path], { ["Cookie"] = "id=" .. token })
end

function response(status, headers, body)
  answers = answers + 1
  if other_marker ~= "" and string.find(body, other_marker, 1, true) then
    leaks = leaks + 1
  end
  local envelope = body:sub(1, 11) == '{"success":' and body:gsub("%s+$", ""):sub(-1) == "}"
  if status ~= 200 or not envelope then
    nonjson = nonjson + 1
  end
  if not envelope then
    nonenvelope = nonenvelope + 1
  end
  statuses[tostring(status)] = (statuses[tostring(status)] or 0) + 1
  local code = string.match(body, '"error":{"code":(%d+)')
  if code then
    codes[code] = (codes[code] or 0) + 1
  end
end

function done(summary, latency, requests)
  local a, l, n, ne = 0, 0, 0, 0
  local all, seen = {}, {}
  for _, thread in ipairs(threads) do
    a = a + thread:get("answers")
    l = l + thread:get("leaks")
    n = n + thread:get("nonjson")
    ne = ne + thread:get("nonenvelope")
    for status, count in pairs(thread:get("statuses")) do
      seen[status] = (seen[status] or 0) + count
    end
    for code, count in pairs(thread:get("codes")) do
      all[code] = (all[code] or 0) + count
    end
  end
  local parts = {}
  for code, count in pairs(all) do
    table.insert(parts, string.format('"%s":%d', code, count))
  end
  local statusParts = {}
  for status, count in pairs(seen) do
    table.insert(statusParts, string.format('"%s":%d', status, count))
  end
  local e = summary.errors
  io.write(string.format(
    'LOAD {"role":"%s","answers":%d,"leaks":%d,"nonjson":%d,"nonenvelope":%d,' ..
    '"codes":{%s},"status":{%s},' ..
    '"socket_errors":%d,"timeouts":%d,"seconds":%.1f,"p50_ms":%.2f,"p99_ms":%.2f}\n',
    role, a, l, n, ne, table.concat(parts, ","), table.concat(statusParts, ","), e.connect + e.read + e.write, e.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
