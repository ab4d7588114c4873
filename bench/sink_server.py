"""A minimal HTTP sink on loopback, for telling the agent's own time from the server's: each
request's headers and announced body are read and dropped, and a fixed 200 answer with a small
JSON body goes back at once; connections are kept alive. Nothing is parsed, checked or stored.
Standard library only.

Usage: python3 bench/sink_server.py PORT-FILE   (the port it listens on is written there)
"""

import os
import socket
import sys
import threading

ANSWER = b'{"message":"Host updated successfully","packagesProcessed":0}'
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(ANSWER)


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def serve(conn):
    buffered = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buffered:
                data = conn.recv(65536)
                if not data:
                    return
                buffered += data
            head, _, buffered = buffered.partition(b"\r\n\r\n")
            length = content_length(head)
            left = length - len(buffered)
            buffered = buffered[length:]  # what follows the body: the next request
            while left > 0:
                data = conn.recv(min(left, 1 << 20))
                if not data:
                    return
                left -= len(data)
            conn.sendall(HEAD + ANSWER)


def main(port_file):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.replace(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1])
