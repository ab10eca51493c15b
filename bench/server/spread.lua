-- wrk script: POSTs submissions spread uniformly at random over a seeded board of SIZE nicknames
-- ("player000000" up), each a score above the one stored. wrk ... -- SIZE THREADS BASE: each of
-- the THREADS threads owns every THREADS-th nickname, so that its own rising counter, added to
-- BASE, beats whatever that nickname holds; BASE rises from one turn to the next.
local next_id = 0

function setup(thread)
    thread:set("thread_id", next_id)
    next_id = next_id + 1
end

function init(args)
    size = tonumber(args[1])
    threads = tonumber(args[2])
    base = tonumber(args[3])
    owned = math.floor((size - thread_id + threads - 1) / threads)
    counter = 0
    math.randomseed(4321 + thread_id)
end

function request()
    counter = counter + 1
    local k = math.random(0, owned - 1)
    local body = string.format('{"nickname": "player%06d", "score": %d, "level": 1}',
        k * threads + thread_id, base + counter)
    return wrk.format("POST", "/api/scores/submit", {["Content-Type"] = "application/json"}, body)
end
