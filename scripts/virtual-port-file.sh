# Sourced by the scripts: virtual_port_file prints the virtual port file the
# port library picks from the environment (INPOUT32_VIRTUAL_FILE, else the
# runtime folder, else the private folder under /tmp).
virtual_port_file() {
    if [ -n "${INPOUT32_VIRTUAL_FILE:-}" ]; then
        printf '%s\n' "$INPOUT32_VIRTUAL_FILE"
    elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
        printf '%s\n' "$XDG_RUNTIME_DIR/inpout32/ports"
    else
        printf '%s\n' "/tmp/inpout32-$(id -u)/ports"
    fi
}
