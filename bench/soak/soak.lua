-- wrk script of the fault soak. Arguments after "--": the load ("small" or "big") and the pause
-- in milliseconds that each connection waits between its requests (keeps the load moderate).
--   small: GET /small.bin (100 bytes)
--   big:   GET /big.bin (1 MiB answer) and POST /upload (1 MiB request body), in turn
-- At the end it prints lines starting with "SOAK" that bench/soak/soak.py reads: the answers by
-- status code, wrk's socket errors, the slowest answer and the answers slower than the limit.

local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    statuses = {}
    load = args[1] or "small"
    pause = tonumber(args[2] or "0")
    if load == "big" then
        requests_ = {
            wrk.format("GET", "/big.bin"),
            wrk.format("POST", "/upload", {["Content-Type"] = "application/octet-stream"},
                       string.rep("x", 1048576)),
        }
    else
        requests_ = {wrk.format("GET", "/small.bin")}
    end
    turn = 0
end

function delay()
    return pause
end

function request()
    turn = turn % #requests_ + 1
    return requests_[turn]
end

function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
    local total = {}
    for _, thread in ipairs(threads) do
        for code, n in pairs(thread:get("statuses")) do
            total[code] = (total[code] or 0) + n
        end
    end
    io.write("SOAK statuses")
    for code, n in pairs(total) do
        io.write(string.format(" %d=%d", code, n))
    end
    io.write("\n")
    local e = summary.errors
    io.write(string.format("SOAK socket connect=%d read=%d write=%d timeout=%d\n", e.connect,
                           e.read, e.write, e.timeout))
    -- latency:percentile(p) is the recorded latency (microseconds) of rank p / 100 * n, where n
    -- is the number of answers; the rank of the last answer within the limit is searched for.
    -- (The wrk that Debian ships does not index the histogram through latency[i], and #latency is
    -- not the number of answers.)
    local limit = tonumber(os.getenv("SOAK_SLOW_US") or "31000000")
    local n = summary.requests
    local function at(rank)
        return latency:percentile(100 * (rank - 0.5) / n)
    end
    local slow = 0
    if n > 0 and latency.max > limit then
        local lo, hi = 0, n -- at(lo) <= limit (rank 0: none), at(hi) > limit
        while hi - lo > 1 do
            local mid = math.floor((lo + hi) / 2)
            if at(mid) <= limit then
                lo = mid
            else
                hi = mid
            end
        end
        slow = n - lo
    end
    io.write(string.format("SOAK latency n=%d max_us=%d slow=%d\n", n, latency.max, slow))
end
