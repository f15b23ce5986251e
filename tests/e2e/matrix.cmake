# Rows: name|clip|WxH|frames|parameter string. Streams are decoded by FFmpeg and
# libde265 and must match the reconstruction dump exactly.
set(TOLV_E2E_ROWS
)
