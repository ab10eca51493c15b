-- wrk script: reads of the top 30 as if through a trusted proxy from 4096 client addresses in
-- turn, so that every request goes through the per-client limit's table.
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end

function init(args)
    counter = 0
end

function request()
    counter = counter + 1
    local n = (thread_id * 1024 + counter) % 4096
    local address = string.format("198.51.%d.%d", 100 + math.floor(n / 256), n % 256)
    return wrk.format("GET", "/api/scores/top?limit=30", {["X-Forwarded-For"] = address})
end
