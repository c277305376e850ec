-- wrk script of the server's load run. Each wrk process plays one role,
-- named in LOAD_ROLE: "alice" or "bob" (their own 0600 picture, the other
-- user's 0600 picture and a listing of their own folder, in turn), or
-- "faults" (a crashing and a hanging call, in turn). Every answer is counted:
-- answers that carry the other user's marker, answers that are not the JSON
-- envelope, and errors by code. done() prints one JSON line.
local role = os.getenv("LOAD_ROLE")
local token = os.getenv("LOAD_TOKEN")
local other_marker = os.getenv("LOAD_OTHER_MARKER") or ""
local paths = {}
local api = "/webapi/entry.cgi?api=VORNA.Core.ZuvavAzoduz&version=1&method="
if role == "faults" then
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
  answers, leaks, nonjson = 0, 0, 0
  codes = {}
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
  if status ~= 200 or body:sub(1, 11) ~= '{"success":' or body:sub(-1) ~= "}" then
    nonjson = nonjson + 1
  end
  local code = string.match(body, '"error":{"code":(%d+)')
  if code then
    codes[code] = (codes[code] or 0) + 1
  end
end

function done(summary, latency, requests)
  local a, l, n = 0, 0, 0
  local all = {}
  for _, thread in ipairs(threads) do
    a = a + thread:get("answers")
    l = l + thread:get("leaks")
    n = n + thread:get("nonjson")
    for code, count in pairs(thread:get("codes")) do
      all[code] = (all[code] or 0) + count
    end
  end
  local parts = {}
  for code, count in pairs(all) do
    table.insert(parts, string.format('"%s":%d', code, count))
  end
  local e = summary.errors
  io.write(string.format(
    'LOAD {"role":"%s","answers":%d,"leaks":%d,"nonjson":%d,"codes":{%s},' ..
    '"socket_errors":%d,"timeouts":%d,"seconds":%.1f,"p50_ms":%.2f,"p99_ms":%.2f}\n',
    role, a, l, n, table.concat(parts, ","), e.connect + e.read + e.write, e.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
