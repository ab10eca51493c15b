-- wrk script: ranks of 256 nicknames spread evenly over a board of SIZE places (wrk ... -- SIZE),
-- drawn at random, the same set that the benchmark's other load generators ask for.
local requests = {}

function init(args)
    local size = tonumber(args[1])
    for j = 0, 255 do
        local name = string.format("player%06d", math.floor(j * (size - 1) / 255))
        requests[j + 1] = wrk.format("GET", "/api/scores/rank?nickname=" .. name)
    end
end

function request()
    return requests[math.random(1, 256)]
end
