"""Calls one method of monitor-server with the request's raw bytes, as an independent agent.

usage: python_client.py HOST:PORT CA_FILE CERT_FILE KEY_FILE METHOD_PATH REQUEST_HEX
Prints the reply's bytes in hex, or the status code's name and the status text of a failed call.
"""
import sys

import grpc


def main():
    target, ca, cert, key, method, request_hex = sys.argv[1:]
    with open(ca, "rb") as f:
        root = f.read()
    with open(cert, "rb") as f:
        chain = f.read()
    with open(key, "rb") as f:
        private_key = f.read()
    credentials = grpc.ssl_channel_credentials(root, private_key, chain)
    with grpc.secure_channel(target, credentials) as channel:
        call = channel.unary_unary(method)  # No serializers: bytes in, bytes out.
        try:
            reply = call(bytes.fromhex(request_hex), timeout=30)
        except grpc.RpcError as error:
            print(error.code().name, error.details())
            return
    print(reply.hex())


if __name__ == "__main__":
    main()
