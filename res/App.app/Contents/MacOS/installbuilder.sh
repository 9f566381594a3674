#!/bin/sh
echo "Larkspur - Client installer placeholder"
