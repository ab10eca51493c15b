-- wrk script: POSTs submissions with varying nicknames and rising scores, so that the service
-- inserts new rows and replaces old ones rather than declining repeats. An argument
-- (wrk ... -- BASE) adds BASE to every score, so that a later run still rises above an earlier.
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end

function init(args)
    counter = 0
    base = tonumber(args[1] or "0")
end

function request()
    counter = counter + 1
    local body = string.format('{"nickname": "b%d_%d", "score": %d, "level": 1}',
        thread_id, counter % 20000, 2000000 + base + counter)
    return wrk.format("POST", "/api/scores/submit", {["Content-Type"] = "application/json"}, body)
end
