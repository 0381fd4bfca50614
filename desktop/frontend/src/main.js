import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { forwardErrors } from './lib/runtime.js';

forwardErrors(window);
mount(App, { target: document.getElementById('app') });
