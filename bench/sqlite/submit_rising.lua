-- Like bench/server/submit.lua, but each run's scores start above every earlier run's (the
-- base comes after "--"), so that every submission of every run is stored.
local next_id = 0
function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end
function init(args)
    counter = 0
    base = tonumber(args[1]) or 2000000
end
function request()
    counter = counter + 1
    local body = string.format('{"nickname": "b%d_%d", "score": %d, "level": 1}',
        thread_id, counter % 20000, base + counter)
    return wrk.format("POST", "/api/scores/submit", {["Content-Type"] = "application/json"}, body)
end
