-- wrk script: one read call as if from many players behind a proxy on loopback
-- (wrk ... -- CALL SIZE CLIENTS): each request names its player in X-Forwarded-For, the
-- addresses 127.0.0.2 and up, CLIENTS of them taken in turn, so that a service trusting
-- 127.0.0.1 as its proxy counts every request in the bucket of one of CLIENTS clients. CALL is
-- top, threshold or rank; rank asks for the 256 nicknames spread over a board of SIZE places
-- that the benchmark's other load generators ask for, drawn at random.
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end

local paths = {}
local clients = 1
local counter = 0

function init(args)
    local call, size = args[1], tonumber(args[2])
    clients = tonumber(args[3])
    if call == "top" then
        paths[1] = "/api/scores/top?limit=30"
    elseif call == "threshold" then
        paths[1] = "/api/scores/threshold"
    else
        for j = 0, 255 do
            paths[j + 1] = string.format("/api/scores/rank?nickname=player%06d", math.floor(j * (size - 1) / 255))
        end
    end
    -- The threads start apart in the round of addresses, so that they do not walk it in step.
    counter = thread_id * 7919
end

function request()
    counter = counter + 1
    local n = 2 + counter % clients
    local address = string.format("127.%d.%d.%d", math.floor(n / 65536) % 256, math.floor(n / 256) % 256, n % 256)
    return wrk.format("GET", paths[math.random(1, #paths)], {["X-Forwarded-For"] = address})
end
