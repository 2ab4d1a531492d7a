-- A module next to the setup script, found by require.
local M = {}

function M.command(...)
    local pid_file = velk.vars.pid_file
    return {command = {...}, env = {PID_FILE = pid_file}}
end

return M
